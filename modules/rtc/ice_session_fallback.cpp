// Stand-in until the ICE/DTLS/SRTP stack of transport/ is part of the tree:
// peer connections over ICE then fail to be created, cleanly. Delete this
// file when transport/ provides make_ice_session.
#include "rtc/transport.h"

#ifndef VC_RTC_HAVE_ICE_TRANSPORT
namespace rtc::transport {

__attribute__((weak)) std::unique_ptr<Session> make_ice_session(const Config&, Listener*)
{
    return nullptr;
}

}  // namespace rtc::transport
#endif
