// libnghttp2, loaded at run time like OpenSSL: HTTP/2 is offered only where
// the library is found, and everything else works without it.
#ifndef QV_HTTP2_LIBRARY_H
#define QV_HTTP2_LIBRARY_H

#include "http2/nghttp2_abi.h"

// The library's calls, by the names they have there less the prefix.
#define QV_HTTP2_CALLS(X)                                                                         \
    X(session_callbacks_new, "nghttp2_session_callbacks_new", int, nghttp2_session_callbacks **)  \
    X(session_callbacks_del, "nghttp2_session_callbacks_del", void, nghttp2_session_callbacks *)  \
    X(set_on_frame_recv, "nghttp2_session_callbacks_set_on_frame_recv_callback", void,            \
      nghttp2_session_callbacks *, nghttp2_on_frame_recv_callback)                                \
    X(set_on_begin_headers, "nghttp2_session_callbacks_set_on_begin_headers_callback", void,      \
      nghttp2_session_callbacks *, nghttp2_on_begin_headers_callback)                             \
    X(set_on_header, "nghttp2_session_callbacks_set_on_header_callback", void,                    \
      nghttp2_session_callbacks *, nghttp2_on_header_callback)                                    \
    X(set_on_data_chunk_recv, "nghttp2_session_callbacks_set_on_data_chunk_recv_callback", void,  \
      nghttp2_session_callbacks *, nghttp2_on_data_chunk_recv_callback)                           \
    X(set_on_stream_close, "nghttp2_session_callbacks_set_on_stream_close_callback", void,        \
      nghttp2_session_callbacks *, nghttp2_on_stream_close_callback)                              \
    X(set_on_begin_frame, "nghttp2_session_callbacks_set_on_begin_frame_callback", void,          \
      nghttp2_session_callbacks *, nghttp2_on_begin_frame_callback)                               \
    X(option_new, "nghttp2_option_new", int, nghttp2_option **)                                   \
    X(option_del, "nghttp2_option_del", void, nghttp2_option *)                                   \
    X(option_set_no_auto_window_update, "nghttp2_option_set_no_auto_window_update", void,         \
      nghttp2_option *, int)                                                                      \
    X(session_server_new2, "nghttp2_session_server_new2", int, nghttp2_session **,                \
      const nghttp2_session_callbacks *, void *, const nghttp2_option *)                          \
    X(session_del, "nghttp2_session_del", void, nghttp2_session *)                                \
    X(submit_settings, "nghttp2_submit_settings", int, nghttp2_session *, uint8_t,                \
      const nghttp2_settings_entry *, size_t)                                                     \
    X(set_local_window_size, "nghttp2_session_set_local_window_size", int, nghttp2_session *,     \
      uint8_t, int32_t, int32_t)                                                                  \
    X(mem_recv, "nghttp2_session_mem_recv", h2_ssize, nghttp2_session *, const uint8_t *, size_t) \
    X(mem_send, "nghttp2_session_mem_send", h2_ssize, nghttp2_session *, const uint8_t **)        \
    X(want_read, "nghttp2_session_want_read", int, nghttp2_session *)                             \
    X(want_write, "nghttp2_session_want_write", int, nghttp2_session *)                           \
    X(submit_response, "nghttp2_submit_response", int, nghttp2_session *, int32_t,                \
      const nghttp2_nv *, size_t, const nghttp2_data_provider *)                                  \
    X(resume_data, "nghttp2_session_resume_data", int, nghttp2_session *, int32_t)                \
    X(submit_rst_stream, "nghttp2_submit_rst_stream", int, nghttp2_session *, uint8_t, int32_t,   \
      uint32_t)                                                                                   \
    X(consume, "nghttp2_session_consume", int, nghttp2_session *, int32_t, size_t)                \
    X(set_stream_user_data, "nghttp2_session_set_stream_user_data", int, nghttp2_session *,       \
      int32_t, void *)                                                                            \
    X(get_stream_user_data, "nghttp2_session_get_stream_user_data", void *, nghttp2_session *,    \
      int32_t)                                                                                    \
    X(terminate_session, "nghttp2_session_terminate_session", int, nghttp2_session *, uint32_t)

// Turns one entry of the list into a member, such as `int (*want_read)(nghttp2_session *);`. The
// symbol's name is not used here, but the parameter must stay, since every expansion of the list
// is handed the same entries. The argument types come last and variadic because the commas between
// them would otherwise split them into separate macro arguments.
#define QV_HTTP2_CALL_MEMBER(member, name, result, ...) result (*member)(__VA_ARGS__);
// Gathers the libnghttp2 functions in use into one table of typed pointers, so that the program
// need not be linked against the library. The list macro is the single source: expanded here it
// declares the members, and expanded in the loader it looks up each symbol and casts the address
// to the same type. Nothing compares those types with the loaded library, so each entry must match
// the library's C interface exactly. http2_library() hands out the table and may answer null,
// which has to be checked before a call is made through it; a link keeps its pointer to the table
// in `calls`.
struct http2_calls {
    // A new call needs just one new entry in the list, which brings both the member and its
    // look-up. Since a library without one of the symbols counts as missing, an entry that only
    // some releases of the library have would turn HTTP/2 off wherever the others are installed.
    QV_HTTP2_CALLS(QV_HTTP2_CALL_MEMBER)
};
#undef QV_HTTP2_CALL_MEMBER

// The library's calls once it has loaded with all of them, else null. The
// first call looks for it (QV_NGHTTP2_LIBRARY names another file, for
// tests; ignored in a set-id program); later calls give the same answer.
const http2_calls *http2_library(void);

#endif
