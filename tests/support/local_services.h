// Every service host of a settings record on loopback, so that nothing a
// test starts looks up or reaches an outside name: the brokers, the
// configuration, parameter and signaling services, the stream page, the
// ICE servers, the internet check's targets and the VPN installer. Nothing listens at those ports unless a test starts a
// service of its own there and says so.
#pragma once

#include "core/settings.h"

namespace testsupport {

void use_local_services(settings_t& s);

}  // namespace testsupport
