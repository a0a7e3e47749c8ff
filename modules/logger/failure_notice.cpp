#include "logger/failure_notice.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "logger/logger.h"
#include "platform/write_all.h"

namespace {

std::mutex s_notice_mu;
// cause -> the text said last; the causes are the code's own few names
std::map<std::string, std::string> s_said;

}  // namespace

void notice_failure(const std::string& cause, const std::string& text)
{
    // outside text (a host name, a server's reason) never drives the terminal
    const std::string line = log_text(text, kLogLineMax) + "\n";
    std::lock_guard<std::mutex> lock(s_notice_mu);
    auto it = s_said.find(cause);
    if (it != s_said.end() && it->second == text)
        return;
    s_said[cause] = text;
    // one write, so lines of two threads never interleave
    write_all(STDERR_FILENO, line.data(), line.size());
}

void notice_cleared(const std::string& cause)
{
    std::lock_guard<std::mutex> lock(s_notice_mu);
    s_said.erase(cause);
}

void notice_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_notice_mu);
    s_said.clear();
}
