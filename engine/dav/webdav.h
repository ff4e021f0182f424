// What the WebDAV methods share: the system error text of a refusal, how a
// refusal treats a body it does not read, the guards that keep password
// files and hidden paths out of reach, the reading of a declared request
// body, temporary names beside a target, and multistatus answers.
#ifndef QV_WEBDAV_H
#define QV_WEBDAV_H

#include <stddef.h>
#include <stdio.h>

#include "core/internal.h"
#include "core/text.h"

enum { DAV_ERROR_TEXT_SIZE = 256 };

void copy_error_text(char out[DAV_ERROR_TEXT_SIZE]);

// After the refusal of an upload: a client that sends its whole body
// before it reads the answer (davfs2, and any that does not wait for 100
// Continue) would meet a connection reset and never see the 401 it is to
// retry after, so up to REFUSED_BODY_LIMIT bytes of the body are read
// away within the request time-out before the connection closes.
enum { REFUSED_BODY_LIMIT = 64 << 20 };
void read_away_refused_body(connection *conn);

// 1 when the path names a password file; the 403 has then been sent.
int refuse_password_file(connection *conn, const char *path);
// 1 when the path is hidden from clients (hide_files_patterns), which a
// write may not make appear either; the 403 has then been sent.
int refuse_hidden_target(connection *conn, const char *path);
// 1 when the path's name is one of an upload's temporaries, which a start
// removes and no listing shows; the 403 has then been sent.
int refuse_temp_name(connection *conn, const char *path);
// How much of a mapped path is the folder it was mapped into: what is left
// after the uri's own names at its end (all of it when they differ).
size_t served_part_length(const char *path, const char *uri);
// The same, known exactly when the path begins with the folder the mapping
// named (the document root, or a rewrite item's folder; null when none).
size_t served_base(const char *folder, int folder_length, const char *path, const char *uri);
// served_base of a path that the request's own uri was mapped to.
size_t write_base_of(connection *conn, const char *path);

// The path written so that two spellings of one place compare equal: runs
// of separators as one '/', "." components dropped, no trailing separator.
void comparable_path(const char *path, char out[QV_PATH_MAX]);

// A successful answer without a body: the status, Content-Length 0 and the
// Connection line.
void send_empty_answer(connection *conn, int status, const char *reason);
// The same with a line that names the resource's new entity tag (empty for
// none).
void send_tagged_empty_answer(connection *conn, int status, const char *reason,
                              const char *tag_line);

// The status that tells a client why a file operation failed with this
// system error (507 for a full disk, 403 where writing is not allowed, 409
// where a folder on the way is missing), and its reason text.
int status_of_error(int error);
// An error page with the status, its reason text and `text` as the message.
// Returns 0, so that a check can end with it.
int refuse_request(connection *conn, int status, const char *text);

// Creates ".<name>.qvput-<random>" beside the target, in the held folder
// that holds it, exclusively so that nothing else can share it; `temp` gets
// its path. Null with errno set when that fails.
FILE *create_temp_file(connection *conn, qv_folder *folder, const char *target,
                       char temp[QV_PATH_MAX]);
// Renames the target (a name in the held folder) to such a name beside it,
// so that it can be put back when what was to replace it fails. 0, or -1
// with errno set.
int move_aside(connection *conn, qv_folder *folder, const char *target, char aside[QV_PATH_MAX]);
// Flushes and closes; 0 only when every buffered byte reached the file.
int finish_file(FILE *file);

// The unreserved bytes and "/": an href is then a valid URI path and needs no
// XML escaping.
extern const percent_rule dav_href_rule;

// A growing XML text for multistatus answers; `failed` once memory ran out.
typedef grown_text dav_text;
void dav_text_add(dav_text *text, const char *format, ...) QV_PRINTF(2, 3);
void dav_text_add_href(dav_text *text, const char *uri);
void dav_text_free(dav_text *text);
// The property's name as an empty element (in a 403 or 404 propstat), its
// namespace declared on it as the request wrote it.
struct xml_element;
void dav_text_add_empty_property(dav_text *text, const xml_element *name);
// Where the element's content begins, just past its start tag; null for an
// empty element ("<a/>"). The document must be terminated.
const char *xml_start_tag_end(const xml_element *element);
// Where the element whose content begins at `content` ends: its end tag's
// "</"; null when the document ends first.
const char *xml_element_end(const char *content);
// Adds the namespace declarations of the start tag whose name begins at
// `name` (a blank before each), leaving out those `except` (another start
// tag, or null) declares itself: what a piece of a document needs to stand
// in another document.
void add_declarations(dav_text *out, const char *name, const char *except);

// A uri as locks and properties are kept by: without a trailing '/'.
void uri_key(const char *uri, char key[QV_PATH_MAX]);
// Whether `inner` is `outer` or lies below it.
int uri_same_or_below(const char *inner, const char *outer);
// The 207 answer with the multistatus document around the responses in
// `responses` (which is freed). A 500 when the text could not be built.
void send_multistatus(connection *conn, dav_text *responses);

#endif
