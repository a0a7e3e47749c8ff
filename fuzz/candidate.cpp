// Candidate lines come from the phone, in the offer and trickled one by
// one: parse them, and a line that parses formats to one that parses the
// same way.
#include <cstdlib>
#include <string>

#include "rtc/transport/candidate.h"

using rtc::transport::CandidateLine;

static bool same(const CandidateLine& a, const CandidateLine& b)
{
    return a.foundation == b.foundation && a.component == b.component && a.transport == b.transport &&
           a.priority == b.priority && a.address == b.address && a.port == b.port && a.type == b.type &&
           a.related_address == b.related_address && a.related_port == b.related_port && a.tcp_type == b.tcp_type;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    CandidateLine c;
    if (!rtc::transport::parse_candidate(line, &c))
        return 0;
    (void)rtc::transport::is_ip_literal(c.address);
    (void)rtc::transport::is_ip_literal(c.related_address);
    const std::string again = rtc::transport::format_candidate(c);
    CandidateLine d;
    if (!rtc::transport::parse_candidate(again, &d) || !same(c, d))
        abort();
    return 0;
}
