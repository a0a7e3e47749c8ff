#include "support/test_ca.h"

#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "platform/command.h"
#include "support/support.h"

namespace testsupport {

namespace {

// Runs openssl with stderr merged into the captured output, so the exception for a nonzero status
// carries the tool's own message; the throw leaves test_ca() through call_once to its caller.
void openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    command_result_t r = run_command(argv, o);
    if (r.status != 0)
        throw std::runtime_error("openssl failed: " + r.output);
}

// The CA's folder, kept for the life of the process and removed at its
// exit; only by the process that made it (a forked child that calls exit()
// leaves it to its parent).
class CaFolder {
public:
    ~CaFolder()
    {
        // Only the creating process deletes the folder; a forked child's exit() runs this
        // destructor too, and without the check it would remove files the parent still uses.
        if (getpid() == owner_)
            delete dir_;
    }
    TempDir& make()
    {
        owner_ = getpid();
        dir_ = new TempDir;
        return *dir_;
    }

private:
    pid_t owner_ = 0;
    TempDir* dir_ = nullptr;
};

}  // namespace

const TestCa& test_ca()
{
    static std::once_flag once;
    static TestCa ca;
    static CaFolder folder;
    std::call_once(once, [] {
        TempDir* dir = &folder.make();
        const std::string d = dir->path();
        ca.ca_cert = d + "/ca.pem";
        ca.server_cert = d + "/server.pem";
        ca.server_key = d + "/server.key";
        ca.other_cert = d + "/other.pem";
        ca.other_key = d + "/other.key";
        std::string ca_key = d + "/ca.key";
        std::string csr = d + "/server.csr";
        std::string ext = dir->file("ext.cnf",
                                    "basicConstraints=CA:FALSE\n"
                                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                    "extendedKeyUsage=serverAuth\n");
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 ca_key, "-out", ca.ca_cert, "-days", "2", "-subj", "/CN=vehicle test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 ca.server_key, "-out", csr, "-subj", "/CN=localhost"});
        openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
                 ca.server_cert, "-days", "2", "-extfile", ext});
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 ca.other_key, "-out", ca.other_cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    });
    return ca;
}

}  // namespace testsupport
