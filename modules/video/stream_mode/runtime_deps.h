// The push verdict: whether the native WebRTC push may run in this process.
// The start-up package checks set it; a failed push start turns it off for
// the rest of the run, and nothing turns it back on.
#pragma once

#include <string>
#include <vector>

// Start-up step "runtime_deps": makes sure the push packages are installed,
// probes the GStreamer elements the push needs and records the verdict;
// when the push cannot work, ensures the browser packages instead. Always 0.
int runtime_deps_ensure();

bool runtime_deps_use_webrtc_push();
// One way to the browser page: logs, and ensures the browser packages.
void runtime_deps_disable_webrtc_push();

// One row of a package table: a pin of "" installs the newest version.
struct deb_row_t {
    std::string name;
    std::string pin;
};
// "name=version" or "name" entries of the settings.
std::vector<deb_row_t> runtime_deps_table(const std::vector<std::string>& entries);

// The installed version from the dpkg status file: 0 and *version (may be
// empty when the stanza has none) for a package dpkg reports as installed,
// -1 when it is absent, removed or only has its configuration files left.
int dpkg_installed_version(const std::string& name, std::string* version);
// The package command for an apt-get argument list: through "sudo -n"
// (never a password prompt) unless the process runs as root.
std::vector<std::string> runtime_deps_apt_argv(const std::vector<std::string>& apt_args, bool as_root);
// Installs one row: pinned first, then the newest. The last exit status.
int apt_install_one(const deb_row_t& row);
// Every row present, or installed in order until one fails: 0 or -1.
int ensure_deb_list(const std::vector<deb_row_t>& table);
// The GStreamer elements of the push: 1 all there, 0 not (logged).
int gst_check_required_plugins();

// The outcome of the package checks (start-up, before the worker threads).
void runtime_deps_set_push_ok(bool ok);
// Tests: back to the state before the checks ran.
void runtime_deps_reset_for_test();
// Tests: -1 the real effective user, 0 run as another user, 1 as root.
void runtime_deps_set_root_for_test(int as_root);
