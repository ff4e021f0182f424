// The few types, constants and calls of libnghttp2's public interface that
// the HTTP/2 front uses, written from the library's documented ABI: the
// library is loaded at run time, so its headers are not needed to build.
#ifndef QV_NGHTTP2_ABI_H
#define QV_NGHTTP2_ABI_H

#include <stddef.h>
#include <stdint.h>

// ssize_t, as the library's calls return it (the width of a pointer).
typedef ptrdiff_t h2_ssize;

// These three are declared but never defined here, so code can hold pointers to them but cannot
// create, copy or measure one; the library allocates and frees them.
struct nghttp2_session;
struct nghttp2_session_callbacks;
struct nghttp2_option;

// The library reads this record directly, so field order and widths are part of the ABI. The
// explicit lengths mean that neither text needs a terminating zero.
struct nghttp2_nv {
    uint8_t *name;
    uint8_t *value;
    size_t namelen;
    size_t valuelen;
    uint8_t flags;
};

struct nghttp2_settings_entry {
    int32_t settings_id;
    uint32_t value;
};

// Every frame record starts with its frame header; only that is read here.
struct nghttp2_frame_hd {
    size_t length;
    int32_t stream_id;
    uint8_t type;
    uint8_t flags;
    uint8_t reserved;
};
// The library's own union is larger than this one, so use it only through the pointers a callback
// receives: a copy by value would keep nothing but the header.
union nghttp2_frame {
    nghttp2_frame_hd hd;
};

union nghttp2_data_source {
    int fd;
    void *ptr;
};
// Returns the bytes written to buf, at most length, or a negative code: NGHTTP2_ERR_DEFERRED parks
// the stream until it is resumed, NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE resets this stream alone,
// NGHTTP2_ERR_CALLBACK_FAILURE fails the whole session.
typedef h2_ssize (*nghttp2_data_source_read_callback)(nghttp2_session *session, int32_t stream_id,
                                                      uint8_t *buf, size_t length,
                                                      uint32_t *data_flags,
                                                      nghttp2_data_source *source, void *user_data);
struct nghttp2_data_provider {
    nghttp2_data_source source;
    nghttp2_data_source_read_callback read_callback;
};

// Not a full list: types 2, 5 and 8 are left out, yet a received header can carry them.
enum {
    NGHTTP2_DATA = 0,
    NGHTTP2_HEADERS = 1,
    NGHTTP2_RST_STREAM = 3,
    NGHTTP2_SETTINGS = 4,
    NGHTTP2_PING = 6,
    NGHTTP2_GOAWAY = 7,
    NGHTTP2_CONTINUATION = 9,
};
// END_STREAM and ACK share bit 0x01, so check the frame type first: flags 0x05 on HEADERS is
// END_STREAM with END_HEADERS, while 0x01 on SETTINGS or PING is an acknowledgement.
enum {
    NGHTTP2_FLAG_NONE = 0,
    NGHTTP2_FLAG_END_STREAM = 0x01,
    NGHTTP2_FLAG_ACK = 0x01,
    NGHTTP2_FLAG_END_HEADERS = 0x04,
};
enum {
    NGHTTP2_SETTINGS_HEADER_TABLE_SIZE = 1,
    NGHTTP2_SETTINGS_ENABLE_PUSH = 2,
    NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS = 3,
    NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE = 4,
    NGHTTP2_SETTINGS_MAX_FRAME_SIZE = 5,
    NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE = 6,
};
enum {
    NGHTTP2_NO_ERROR = 0,
    NGHTTP2_PROTOCOL_ERROR = 1,
    NGHTTP2_INTERNAL_ERROR = 2,
    NGHTTP2_REFUSED_STREAM = 7,
    NGHTTP2_CANCEL = 8,
    NGHTTP2_ENHANCE_YOUR_CALM = 11,
};
// Codes below -900 are fatal to the session; -508 and -521 concern one stream.
enum {
    NGHTTP2_ERR_DEFERRED = -508,
    NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE = -521,
    NGHTTP2_ERR_CALLBACK_FAILURE = -902,
    NGHTTP2_ERR_FLOODED = -904,
    NGHTTP2_ERR_TOO_MANY_CONTINUATIONS = -905,
};
// Set in *data_flags by the read callback along with the last bytes, or with a count of 0.
enum { NGHTTP2_DATA_FLAG_EOF = 0x01 };
enum { NGHTTP2_NV_FLAG_NONE = 0 };

typedef int (*nghttp2_on_frame_recv_callback)(nghttp2_session *, const nghttp2_frame *, void *);
typedef int (*nghttp2_on_begin_headers_callback)(nghttp2_session *, const nghttp2_frame *, void *);
typedef int (*nghttp2_on_header_callback)(nghttp2_session *, const nghttp2_frame *,
                                          const uint8_t *name, size_t namelen, const uint8_t *value,
                                          size_t valuelen, uint8_t flags, void *);
// One DATA frame may arrive in several calls, so a single chunk does not show that the frame is
// complete.
typedef int (*nghttp2_on_data_chunk_recv_callback)(nghttp2_session *, uint8_t flags,
                                                   int32_t stream_id, const uint8_t *data,
                                                   size_t len, void *);
typedef int (*nghttp2_on_stream_close_callback)(nghttp2_session *, int32_t stream_id,
                                                uint32_t error_code, void *);
typedef int (*nghttp2_on_begin_frame_callback)(nghttp2_session *, const nghttp2_frame_hd *, void *);

#endif
