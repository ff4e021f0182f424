// The PROPFIND body check on arbitrary bytes, held in a block of exactly
// their size so that any read past the end is caught. Besides not crashing,
// the answer must hold up when the document is extended in ways whose effect
// is known.
#include <string>

#include "fuzz_support.h"
#include "dav/xml_check.h"

namespace {

int check(const std::string &text) {
    char *copy = static_cast<char *>(malloc(text.size() ? text.size() : 1));
    if (copy == nullptr) abort();
    memcpy(copy, text.data(), text.size());
    int r = xml_well_formed(copy, text.size());
    free(copy);
    FUZZ_CHECK(r == 0 || r == 1);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string doc(reinterpret_cast<const char *>(data), size);
    int r = check(doc);
    FUZZ_CHECK(check(doc) == r);
    if (!r) return 0;

    // Blanks after the root change nothing; a second root or a stray "<"
    // breaks the document.
    FUZZ_CHECK(check(doc + " \r\n\t") == 1);
    FUZZ_CHECK(check(doc + doc) == 0);
    FUZZ_CHECK(check(doc + "<") == 0);
    // Every document ends in ">" (of the root or of a comment or instruction
    // after it); cut just before that, the last part is left unfinished.
    size_t last = doc.find_last_of('>');
    FUZZ_CHECK(last != std::string::npos);
    FUZZ_CHECK(check(doc.substr(0, last)) == 0);

    // Nested one level deeper (while clear of the depth limit), a document
    // stays well-formed: comments, instructions and blanks are content too.
    size_t tags = 0;
    for (char c : doc) tags += c == '<';
    if (tags < 60) FUZZ_CHECK(check("<w>" + doc + "</w>") == 1);
    return 0;
}
