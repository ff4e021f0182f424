// Which names a request may give in its Host: the test against DNS
// rebinding, and the host the redirect to the TLS port may name.
#ifndef QV_HOST_CHECK_H
#define QV_HOST_CHECK_H

#include <stddef.h>

struct connection;

enum host_kind {
    HOST_MISSING,      // no Host (an HTTP/1.0 client), or one that does not parse
    HOST_FOREIGN,      // a name that is neither this machine's nor given
    HOST_ADDRESS,      // an IPv4 address or a bracketed IPv6 address
    HOST_OWN_ADDRESS,  // such an address that belongs to this machine
    HOST_OWN_NAME,     // localhost, this machine's name (or NAME.local), a given name
};

enum { HOST_TEXT_MAX = 256 };

// What a Host value names, with the host alone (no port; brackets kept
// around an IPv6 address, letters in lower case) in `host`. `extra_names`
// is a comma list of further names of this machine (null: none);
// `machine_name` its own name (null or empty: none). Never HOST_OWN_ADDRESS.
host_kind judge_host_text(const char *value, const char *extra_names, const char *machine_name,
                          char host[HOST_TEXT_MAX]);
// The request's Host judged with the server's allowed_hosts and the
// machine's name; with `ask_owner` an address is also looked up among this
// machine's (HOST_OWN_ADDRESS).
host_kind judge_host(connection *conn, int ask_owner, char host[HOST_TEXT_MAX]);
// When the server checks hosts (allowed_hosts is set) and the request names a
// foreign one, answers 421 and returns 1.
int refuse_foreign_host(connection *conn);

// 1 when the dotted IPv4 text is an address of one of this machine's
// interfaces.
int is_interface_address(const char *text);
// Fills conn->peer.local_address from the socket.
void learn_local_address(connection *conn);

#endif
