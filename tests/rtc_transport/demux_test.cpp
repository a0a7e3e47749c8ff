/*
 * Feeds classify_packet a first byte and a second byte and checks the packet kind it returns. It
 * also checks that inputs too short to classify come back as Other.
 */
#include <gtest/gtest.h>

#include "rtc/transport/demux.h"

using rtc::transport::classify_packet;
using rtc::transport::Packet;

TEST(Demux, FirstByteDecidesAsRfc7983Says)
{
    struct {
        uint8_t b0, b1;
        Packet want;
    } cases[] = {
        {0x00, 0x01, Packet::Stun},   {0x03, 0x00, Packet::Stun},  {0x10, 0x00, Packet::Other},  // ZRTP
        {20, 0xfe, Packet::Dtls},     {22, 0xfe, Packet::Dtls},    {63, 0x00, Packet::Dtls},
        {64, 0x00, Packet::Other},    // TURN channel: libnice's
        {0x80, 96, Packet::Rtp},      {0x80, 0x80 | 96, Packet::Rtp},  // marker set
        {0x80, 200, Packet::Rtcp},    {0x81, 201, Packet::Rtcp},   {0x81, 206, Packet::Rtcp},
        {0x80, 223, Packet::Rtcp},    {0x80, 0x80 | 63, Packet::Rtp},  {0xbf, 0x7f, Packet::Rtp},
        {0xc0, 0x00, Packet::Other},  {0xff, 0x00, Packet::Other},
    };
    for (const auto& c : cases) {
        // Only the first two bytes are set. The rest of the 12-byte buffer is zero, so the length
        // never decides these cases.
        uint8_t p[12] = {c.b0, c.b1};
        EXPECT_EQ(c.want, classify_packet(p, sizeof p)) << int(c.b0) << " " << int(c.b1);
    }
    // A single RTP-looking byte and a null pointer with length 0 are both Other, not an error.
    uint8_t one = 0x80;
    EXPECT_EQ(Packet::Other, classify_packet(&one, 1));
    EXPECT_EQ(Packet::Other, classify_packet(nullptr, 0));
}
