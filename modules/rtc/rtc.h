/* WebRTC peer connections through a flat, id-based interface.
 *
 * Peer connections and tracks share one space of positive ids. Results:
 * 0 (or a new id, or a size) on success, RTC_ERR_INVALID for a bad
 * argument or an id without an object, RTC_ERR_FAILURE for anything else,
 * RTC_ERR_NOT_AVAIL when a value does not exist yet, RTC_ERR_TOO_SMALL for
 * an output buffer that cannot hold it.
 *
 * Callbacks run on the library's threads (except where noted) with no lock
 * of the library held, so they may call back into it. rtcClose runs the
 * closed callback on the caller's thread; close and delete never wait for a
 * callback that is running on another thread. After a delete, no new
 * callback of the object starts.
 */
#ifndef VC_RTC_RTC_H
#define VC_RTC_RTC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_ERR_SUCCESS 0
#define RTC_ERR_INVALID -1
#define RTC_ERR_FAILURE -2
#define RTC_ERR_NOT_AVAIL -3
#define RTC_ERR_TOO_SMALL -4

typedef enum {
    RTC_NEW = 0,
    RTC_CONNECTING = 1,
    RTC_CONNECTED = 2,
    RTC_DISCONNECTED = 3,
    RTC_FAILED = 4,
    RTC_CLOSED = 5
} rtcState;

typedef enum {
    RTC_LOG_NONE = 0,
    RTC_LOG_FATAL = 1,
    RTC_LOG_ERROR = 2,
    RTC_LOG_WARNING = 3,
    RTC_LOG_INFO = 4,
    RTC_LOG_DEBUG = 5,
    RTC_LOG_VERBOSE = 6
} rtcLogLevel;

typedef enum {
    RTC_CERTIFICATE_DEFAULT = 0,
    RTC_CERTIFICATE_ECDSA = 1,
    RTC_CERTIFICATE_RSA = 2
} rtcCertificateType;

typedef enum {
    RTC_TRANSPORT_POLICY_ALL = 0,
    RTC_TRANSPORT_POLICY_RELAY = 1
} rtcTransportPolicy;

/* What carries the media: ICE + DTLS-SRTP, or (tests only) plain RTP over
 * UDP on loopback, with the remote address taken from the first remote
 * candidate. */
typedef enum {
    RTC_MEDIA_TRANSPORT_ICE = 0,
    RTC_MEDIA_TRANSPORT_PLAIN_RTP = 1
} rtcMediaTransport;

typedef enum {
    RTC_DIRECTION_UNKNOWN = 0,
    RTC_DIRECTION_SENDONLY = 1,
    RTC_DIRECTION_RECVONLY = 2,
    RTC_DIRECTION_SENDRECV = 3,
    RTC_DIRECTION_INACTIVE = 4
} rtcDirection;

typedef enum {
    RTC_CODEC_H264 = 0,
    RTC_CODEC_VP8 = 1,
    RTC_CODEC_VP9 = 2,
    RTC_CODEC_H265 = 3,
    RTC_CODEC_AV1 = 4,
    RTC_CODEC_OPUS = 128,
    RTC_CODEC_PCMU = 129,
    RTC_CODEC_PCMA = 130
} rtcCodec;

typedef enum {
    RTC_NAL_SEPARATOR_LENGTH = 0,               /* 4-byte big-endian length */
    RTC_NAL_SEPARATOR_LONG_START_SEQUENCE = 1,  /* 00 00 00 01 */
    RTC_NAL_SEPARATOR_SHORT_START_SEQUENCE = 2, /* 00 00 01 */
    RTC_NAL_SEPARATOR_START_SEQUENCE = 3        /* either */
} rtcNalUnitSeparator;

#define RTC_DEFAULT_MTU 1280
#define RTC_DEFAULT_MAX_FRAGMENT_SIZE 1200
#define RTC_DEFAULT_MAX_STORED_PACKET_COUNT 512

typedef struct {
    const char **iceServers; /* "stun:host:port", "turn:user:pass@host:port?transport=udp" */
    int iceServersCount;
    const char *proxyServer;  /* must be NULL: no proxy support */
    const char *bindAddress;  /* NULL: every local address */
    rtcCertificateType certificateType; /* DEFAULT or ECDSA */
    rtcTransportPolicy iceTransportPolicy; /* ALL only */
    bool enableIceTcp;
    bool enableIceUdpMux;        /* must be false */
    bool disableAutoNegotiation; /* must be false: the answer follows the offer */
    bool forceMediaTransport;    /* the media transport always exists */
    uint16_t portRangeBegin;     /* 0: automatic */
    uint16_t portRangeEnd;
    int mtu;            /* 0: RTC_DEFAULT_MTU; packet sizes follow the packetizer */
    int maxMessageSize; /* 0: 262144, announced for data channels */
    rtcMediaTransport mediaTransport;
    /* Local addresses that gather host candidates, besides bindAddress;
     * none (and no bindAddress): every local address. */
    const char **localAddresses;
    int localAddressesCount;
} rtcConfiguration;

typedef struct {
    rtcDirection direction;
    rtcCodec codec;
    int payloadType;
    uint32_t ssrc;
    const char *mid;     /* NULL: "video" or "audio" */
    const char *name;    /* the CNAME of the SSRC in the SDP */
    const char *msid;    /* media stream id */
    const char *trackId; /* track id of the msid */
    const char *profile; /* fmtp parameters; NULL: the codec's defaults */
} rtcTrackInit;

typedef struct {
    uint32_t ssrc;
    const char *cname;
    uint8_t payloadType;
    uint32_t clockRate; /* 0: the codec's */
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint16_t maxFragmentSize; /* H.264 only; 0: RTC_DEFAULT_MAX_FRAGMENT_SIZE */
    rtcNalUnitSeparator nalSeparator;
    uint8_t playoutDelayId; /* must be 0: no playout-delay extension */
    uint16_t playoutDelayMin;
    uint16_t playoutDelayMax;
} rtcPacketizerInit;

typedef void (*rtcLogCallbackFunc)(rtcLogLevel level, const char *message);
typedef void (*rtcDescriptionCallbackFunc)(int pc, const char *sdp, const char *type, void *ptr);
typedef void (*rtcCandidateCallbackFunc)(int pc, const char *cand, const char *mid, void *ptr);
typedef void (*rtcStateChangeCallbackFunc)(int pc, rtcState state, void *ptr);
typedef void (*rtcOpenCallbackFunc)(int id, void *ptr);
typedef void (*rtcClosedCallbackFunc)(int id, void *ptr);
typedef void (*rtcErrorCallbackFunc)(int id, const char *error, void *ptr);
typedef void (*rtcPliHandlerCallbackFunc)(int tr, void *ptr);
typedef void (*rtcRembHandlerCallbackFunc)(int tr, unsigned int bitrate, void *ptr);

/* The library's own log: silent until a callback is installed. */
void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb);

/* The pointer every callback of `id` receives. */
void rtcSetUserPointer(int id, void *ptr);

/* Peer connection */
int rtcCreatePeerConnection(const rtcConfiguration *config);
/* Closes the tracks (closed callbacks) and the connection (state callback
 * RTC_CLOSED), both on the caller's thread. */
int rtcClosePeerConnection(int pc);
/* Closes without callbacks and frees the connection and its tracks. */
int rtcDeletePeerConnection(int pc);

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);

/* Applies the remote offer (type "offer" or NULL); the answer follows
 * through the local description callback, then the local candidates. */
int rtcSetRemoteDescription(int pc, const char *sdp, const char *type);
/* "candidate:..." or "a=candidate:..."; only after the remote description. */
int rtcAddRemoteCandidate(int pc, const char *cand, const char *mid);

/* Results are the text length with its terminating null (for the pair the
 * longer of the two). */
int rtcGetSelectedCandidatePair(int pc, char *local, int localSize, char *remote, int remoteSize);
int rtcGetLocalAddress(int pc, char *buffer, int size);  /* "ip:port" */
int rtcGetRemoteAddress(int pc, char *buffer, int size); /* "ip:port" */

/* Tracks */
int rtcAddTrackEx(int pc, const rtcTrackInit *init); /* before the remote description */
int rtcDeleteTrack(int tr);

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb);
bool rtcIsOpen(int id);
int rtcClose(int id);
/* One frame through the track's handler chain (size < 0: a C string). */
int rtcSendMessage(int id, const char *data, int size);

/* Media handler chain. A packetizer replaces the track's chain; the Chain
 * functions append to it. */
int rtcSetH264Packetizer(int tr, const rtcPacketizerInit *init);
int rtcSetOpusPacketizer(int tr, const rtcPacketizerInit *init);
int rtcChainRtcpSrReporter(int tr);
int rtcChainRtcpNackResponder(int tr, unsigned int maxStoredPacketsCount);
int rtcChainPliHandler(int tr, rtcPliHandlerCallbackFunc cb);
int rtcChainRembHandler(int tr, rtcRembHandlerCallbackFunc cb);
/* The RTP timestamp of the next frame sent. */
int rtcSetTrackRtpTimestamp(int id, uint32_t timestamp);
/* The sampling instant of the next frame sent, in microseconds of the
 * monotonic clock (CLOCK_MONOTONIC): the track's sender reports map its RTP
 * timestamp to that instant. It holds for that one frame; a frame sent
 * without one is mapped to the moment it reaches the reporter. */
int rtcSetTrackCaptureTime(int id, int64_t monotonicUs);

/* Pacer */
int rtcChainPacingHandler(int tr, uint32_t bitrate, uint32_t interval);
int rtcSetPacingBitrate(int tr, uint32_t bitrate);
int rtcGetPacingQueueStats(int tr, uint32_t *packets, uint32_t *bytes);
/* Drops the held packets and the track's NACK history; returns the number
 * of packets dropped. */
int rtcClearPacingQueue(int tr);

/* Deletes every object left and stops the worker threads. Not from a
 * callback. */
void rtcCleanup(void);

#ifdef __cplusplus
}
#endif

#endif
