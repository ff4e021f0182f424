// The request head parser against a reference recogniser of the request
// head grammar of RFC 9112 (sections 2 to 5), written from the grammar and
// nothing else: both must accept exactly the same heads, and split an
// accepted one into the same parts.
//
// The recogniser takes the grammar with the leniencies the server chooses
// on purpose: a bare LF ends a line as CR LF does, one empty line may come
// before the request line, and a request target is any run of visible or
// non-ASCII bytes (its URI syntax is checked later, as a path), except that
// an absolute-form target must name a host. At most 64 fields; one Host,
// which an HTTP/1.1 request must have.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "core/internal.h"
#include "net/request_head.h"
#include "core/text.h"

namespace {

enum { KEPT_FIELDS = 64 };

struct reference_head {
    bool complete = false;  // an empty line ends a head
    bool grammar = false;   // and every line of it follows the grammar
    bool accepted = false;  // and the Host rules and the field count hold
    size_t length = 0;
    std::string method, uri, version, host;
    bool has_host = false;
    std::vector<std::pair<std::string, std::string>> fields;
};

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hexdig(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_vchar(int c) { return c >= 0x21 && c <= 0x7e; }
bool is_obs_text(int c) { return c >= 0x80; }
bool is_tchar(int c) {
    return is_alpha(c) || is_digit(c) ||
           std::string("!#$%&'*+-.^_`|~").find((char)c) != std::string::npos;
}
bool is_unreserved(int c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(int c) { return std::string("!$&'()*+,;=").find((char)c) != std::string::npos; }

// The lines of the input up to and with the first empty one; false when
// there is none. A line's CR before its LF is dropped; any other CR stays
// in it, where no rule accepts it.
bool split_lines(const std::string &in, std::vector<std::string> *lines, size_t *length) {
    size_t start = 0;
    while (true) {
        size_t lf = in.find('\n', start);
        if (lf == std::string::npos) return false;
        std::string line = in.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
        start = lf + 1;
        // The empty line that ends the head; one empty line first does not.
        if (line.empty() && !(lines->size() == 1)) {
            *length = start;
            return true;
        }
    }
}

bool token(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

// uri-host [ ":" port ], uri-host = IP-literal / IPv4address / reg-name;
// an IP literal taken as brackets around hex digits, colons and dots.
bool host_and_port(const std::string &s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos || close == 1) return false;
        for (i = 1; i < close; i++) {
            if (!is_hexdig((unsigned char)s[i]) && s[i] != ':' && s[i] != '.') return false;
        }
        i = close + 1;
    } else {
        while (i < s.size() && s[i] != ':') {
            unsigned char c = (unsigned char)s[i];
            if (c == '%') {
                if (i + 2 >= s.size() || !is_hexdig((unsigned char)s[i + 1]) ||
                    !is_hexdig((unsigned char)s[i + 2]))
                    return false;
                i += 3;
            } else if (is_unreserved(c) || is_sub_delim(c)) {
                i++;
            } else {
                return false;
            }
        }
    }
    if (i == s.size()) return true;
    if (s[i] != ':') return false;
    for (i++; i < s.size(); i++) {
        if (!is_digit((unsigned char)s[i])) return false;
    }
    return true;
}

bool lower_prefix(const std::string &s, const char *prefix) {
    std::string p(prefix);
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != p[i]) return false;
    }
    return true;
}

// The target's path, and the authority of an absolute-form target in
// *authority; false for an absolute form without a host.
bool target_path(const std::string &target, std::string *path, std::string *authority) {
    size_t scheme = lower_prefix(target, "http://") ? 7 : lower_prefix(target, "https://") ? 8 : 0;
    if (scheme == 0) {
        *path = target;
        return true;
    }
    size_t end = target.find_first_of("/?", scheme);
    if (end == std::string::npos) end = target.size();
    *authority = target.substr(scheme, end - scheme);
    if (authority->empty() || (*authority)[0] == ':' || !host_and_port(*authority)) return false;
    *path = target.substr(end);
    if (path->empty() || (*path)[0] != '/') *path = "/" + *path;
    return true;
}

bool request_line(const std::string &line, reference_head *ref) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    if (!token(method) || target.empty()) return false;
    for (unsigned char c : target) {
        if (!is_vchar(c) && !is_obs_text(c)) return false;
    }
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 ||
        !is_digit((unsigned char)version[5]) || version[6] != '.' ||
        !is_digit((unsigned char)version[7]))
        return false;
    ref->method = method;
    ref->uri = target;
    ref->version = version.substr(5);
    return true;
}

bool field_line(const std::string &line, reference_head *ref) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || !token(line.substr(0, colon))) return false;
    std::string value = line.substr(colon + 1);
    for (unsigned char c : value) {
        if (!is_vchar(c) && !is_obs_text(c) && c != ' ' && c != '\t') return false;
    }
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    ref->fields.emplace_back(line.substr(0, colon), value);
    return true;
}

bool host_rules(reference_head *ref) {
    int hosts = 0;
    for (const auto &field : ref->fields) {
        std::string name = field.first;
        if (name.size() == 4 && lower_prefix(name, "host")) {
            hosts++;
            ref->host = field.second;
        }
    }
    ref->has_host = hosts == 1;
    if (hosts > 1 || (hosts == 0 && ref->version == "1.1")) return false;
    if (hosts == 1 && !host_and_port(ref->host)) return false;
    std::string path, authority;
    if (!target_path(ref->uri, &path, &authority)) return false;
    ref->uri = path;
    if (!authority.empty() && hosts == 1) ref->host = authority;
    return true;
}

reference_head recognise(const std::string &in) {
    reference_head ref;
    std::vector<std::string> lines;
    if (!split_lines(in, &lines, &ref.length)) return ref;
    ref.complete = true;
    size_t first = lines[0].empty() ? 1 : 0;
    if (!request_line(lines[first], &ref)) return ref;
    for (size_t i = first + 1; i + 1 < lines.size(); i++) {
        if (!field_line(lines[i], &ref)) return ref;
    }
    ref.grammar = true;
    ref.accepted = ref.fields.size() <= KEPT_FIELDS && host_rules(&ref);
    return ref;
}

// Bytes that make the parser give up before a head is whole.
bool holds_bad_byte(const std::string &in) {
    for (size_t i = 0; i + 1 < in.size(); i++) {
        unsigned char c = (unsigned char)in[i];
        if (c == '\r' && in[i + 1] != '\n') return true;
        if ((c < 32 || c == 127) && c != '\t' && c != '\r' && c != '\n') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > REQUEST_BUFFER_SIZE) return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    reference_head ref = recognise(in);

    std::vector<char> bytes(in.begin(), in.end());
    bytes.push_back('\0');
    request_record request;
    memset(&request, 0, sizeof request);
    head_refusal refusal = {0, nullptr};
    int n = parse_request_head(bytes.data(), (int)size, &request, &refusal);

    if (!ref.complete) {
        FUZZ_CHECK(n == (holds_bad_byte(in) ? -1 : 0));
        return 0;
    }
    FUZZ_CHECK((n > 0) == ref.accepted);
    if (ref.grammar && ref.fields.size() > KEPT_FIELDS) FUZZ_CHECK(refusal.status == 431);
    if (n <= 0) return 0;
    FUZZ_CHECK((size_t)n == ref.length);
    FUZZ_CHECK(ref.method == request.method && ref.uri == request.uri &&
               ref.version == request.version);
    FUZZ_CHECK((size_t)request.header_count == ref.fields.size());
    for (int i = 0; i < request.header_count; i++) {
        FUZZ_CHECK(ref.fields[i].first == request.headers[i].name);
        // The Host line of an absolute-form request holds its authority.
        if (ascii_casecmp(request.headers[i].name, "Host") != 0)
            FUZZ_CHECK(ref.fields[i].second == request.headers[i].value);
    }
    const char *host = find_header_value(&request, "Host");
    FUZZ_CHECK((host != nullptr) == ref.has_host);
    if (host != nullptr) FUZZ_CHECK(ref.host == host);
    return 0;
}
