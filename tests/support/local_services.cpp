/*
 * Points every service host of a settings record at loopback, most of them at port 1, so a test's
 * settings never reach an outside name.
 */
#include "support/local_services.h"

namespace testsupport {

void use_local_services(settings_t& s)
{
    // Port 1: nothing listens, a connection is refused at once.
    s.config_base_url = "https://127.0.0.1:1";
    s.device_param_url = "https://127.0.0.1:1";
    s.default_broker = "127.0.0.1";
    s.default_stream_url = "https://localhost/live?dev=";
    s.signaling_url = "ws://127.0.0.1:1";
    s.signaling_origin_host = "localhost";
    s.ice_stun_host = "127.0.0.1";
    s.ice_turn_host = "127.0.0.1";
    s.ice_public_stun_host = "127.0.0.1";
    // A single loopback target, so the internet check only ever probes this host.
    s.connectivity_targets = {"127.0.0.1"};
    s.vpn_installer_url = "https://127.0.0.1:1/install.sh";
}

}  // namespace testsupport
