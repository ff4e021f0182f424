// The XML well-formedness check that PROPFIND bodies must pass.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "dav/xml_check.h"

namespace {

// Hands over the string's own size, so the check works from a length and not from a terminator.
int well_formed(const std::string &text) { return xml_well_formed(text.data(), text.size()); }

struct XmlCase {
    const char *what;
    const char *text;
    int expected;
};

// Many refused rows differ from an accepted one in a single point. A prefix declared on a serves
// its children, but one declared on <b/> is gone by the time <p:c/> follows. Document types are
// refused altogether, so no document can define entities of its own, and "&nbsp;" fails where the
// five predefined names pass.
const XmlCase xml_cases[] = {
    // Documents clients send.
    {"allprop",
     "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind "
     "xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
     1},
    {"default namespace", "<propfind xmlns=\"DAV:\"><prop><getcontentlength/></prop></propfind>",
     1},
    {"empty root", "<a/>", 1},
    {"byte order mark", "\xEF\xBB\xBF<a/>", 1},
    {"blanks around", " \r\n\t<a></a>\n ", 1},
    {"comment and instruction around", "<!-- x --><?pi y?><a/><!--z--><?q?>", 1},
    {"comment, instruction and cdata inside", "<a><!-- c --><?p?><![CDATA[<&>]]></a>", 1},
    {"nested prefixes", "<x:a xmlns:x=\"u\"><x:b><y:c xmlns:y='v' y:k='1'/></x:b></x:a>", 1},
    {"xml prefix needs no declaration", "<a xml:lang=\"en\"/>", 1},
    {"predefined entities", "<a b='&lt;&gt;&amp;&quot;&apos;'>&lt;t&gt;</a>", 1},
    {"character references", "<a>&#65;&#x41;&#x4a;</a>", 1},
    {"blank before tag end", "<a ></a >", 1},
    {"blanks around equals", "<a b = 'c'/>", 1},
    {"high bytes in names", "<\xC3\xA4\xC3\xB6/>", 1},
    {"declaration in scope for children", "<a xmlns:p='u'><p:b/><p:c/></a>", 1},

    // Not documents at all.
    {"empty", "", 0},
    {"blanks only", "  \n", 0},
    {"text only", "hello", 0},
    {"comment only", "<!-- x -->", 0},
    {"two roots", "<a/><b/>", 0},
    {"text after root", "<a/>x", 0},
    {"text before root", "x<a/>", 0},
    {"document type", "<!DOCTYPE a><a/>", 0},
    {"document type inside", "<a><!DOCTYPE a></a>", 0},

    // Broken structure.
    {"unclosed", "<a>", 0},
    {"unclosed child", "<a><b></a>", 0},
    {"mismatched end", "<a></b>", 0},
    {"end tag prefix differs", "<x:a xmlns:x='u' xmlns:y='u'></y:a>", 0},
    {"stray end tag", "<a/></a>", 0},
    {"open bracket in text", "<a>x < y</a>", 0},
    {"unterminated comment", "<a/><!-- x", 0},
    {"unterminated instruction", "<?pi <a/>", 0},
    {"unterminated cdata", "<a><![CDATA[x</a>", 0},
    {"unterminated start tag", "<a", 0},
    {"unterminated empty tag", "<a/", 0},
    {"name starts with a digit", "<1a/>", 0},
    {"tag without name", "<>", 0},

    // Attributes.
    {"unquoted value", "<a b=c/>", 0},
    {"missing value", "<a b/>", 0},
    {"unterminated value", "<a b='c/>", 0},
    {"open bracket in value", "<a b='<'/>", 0},
    {"attributes run together", "<a b='1'c='2'/>", 0},

    // References.
    {"bare ampersand", "<a>x & y</a>", 0},
    {"unknown entity", "<a>&nbsp;</a>", 0},
    {"entity without semicolon", "<a>&lt</a>", 0},
    {"empty character reference", "<a>&#;</a>", 0},
    {"empty hex reference", "<a>&#x;</a>", 0},
    {"hex digit in decimal reference", "<a>&#4a;</a>", 0},
    {"bad reference in value", "<a b='&x;'/>", 0},

    // Names and namespaces.
    {"undeclared element prefix", "<x:a/>", 0},
    {"undeclared attribute prefix", "<a x:b='1'/>", 0},
    {"prefix bound to empty name",
     "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>", 0},
    {"xmlns bound as a prefix", "<a xmlns:xmlns='u'/>", 0},
    {"declaration out of scope after an empty element", "<a><b xmlns:p='u'/><p:c/></a>", 0},
    {"declaration out of scope after the end tag", "<a><b xmlns:p='u'></b><p:c/></a>", 0},
    {"two colons", "<a:b:c xmlns:a='u'/>", 0},
    {"empty prefix", "<:a/>", 0},
    {"empty local name", "<a: xmlns:a='u'/>", 0},
};

TEST(XmlCheck, JudgesDocuments) {
    for (const XmlCase &c : xml_cases) {
        EXPECT_EQ(well_formed(c.text), c.expected) << c.what << ": " << c.text;
    }
}

// Only the given bytes count: nothing is read past the length, and what
// follows it in memory does not matter.
TEST(XmlCheck, ReadsOnlyTheGivenLength) {
    const char text[] = "<a/>junk";
    // Four bytes are exactly "<a/>", three leave the tag unterminated, and all eight put text
    // after the root.
    EXPECT_EQ(xml_well_formed(text, 4), 1);
    EXPECT_EQ(xml_well_formed(text, 3), 0);
    EXPECT_EQ(xml_well_formed(text, sizeof text - 1), 0);
    // Six of the seven bytes, so the end tag lacks its ">".
    EXPECT_EQ(xml_well_formed("<a></a>", 6), 0);
}

// A depth of 2 gives "<e><e></e></e>", with both elements open at once in the middle.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; i++) text += "<e>";
    for (int i = 0; i < depth; i++) text += "</e>";
    return text;
}

// Open elements are held in a fixed table; deeper documents are refused
// rather than overrunning it.
TEST(XmlCheck, NestingIsBounded) {
    EXPECT_EQ(well_formed(nested(64)), 1);
    EXPECT_EQ(well_formed(nested(65)), 0);
    // r and the 63 elements inside it reach the limit of 64 together. They are closed again before
    // <x/>, which can only pass if end tags give their places back.
    EXPECT_EQ(well_formed("<r>" + nested(63) + "<x/></r>"), 1);
}

// Each limit is met exactly and then passed by one: 128 declarations and one more, 32 prefixed
// attributes and one more. The numbers in the names keep them distinct, since a repeated attribute
// would be an error of its own.
TEST(XmlCheck, DeclarationsAndPrefixedAttributesAreBounded) {
    std::string declarations = "<a";
    for (int i = 0; i < 128; i++) declarations += " xmlns:p" + std::to_string(i) + "='u'";
    EXPECT_EQ(well_formed(declarations + "/>"), 1);
    EXPECT_EQ(well_formed(declarations + " xmlns:q='u'/>"), 0);

    // The declaration of p is not counted among the prefixed attributes, as it stands beside 32 of
    // them in the accepted document.
    std::string attributes = "<a xmlns:p='u'";
    for (int i = 0; i < 32; i++) attributes += " p:a" + std::to_string(i) + "='1'";
    EXPECT_EQ(well_formed(attributes + "/>"), 1);
    EXPECT_EQ(well_formed(attributes + " p:z='1'/>"), 0);
}

}  // namespace

namespace {

// Gathers the whole walk in one string, so a single comparison covers the elements, their order
// and their number.
struct walked {
    std::string text;
};

// Called back by xml_walk for each element; data must be the walked handed to that call, since the
// cast checks nothing. Namespace and local name come as pointer and length, so they are copied by
// length and not read up to a terminator. A root a in "DAV:" is written as "0:DAV:|a;".
void note(const xml_element *element, void *data) {
    std::string &out = static_cast<walked *>(data)->text;
    out += std::to_string(element->depth) + ":" + std::string(element->ns, element->ns_len) + "|" +
           std::string(element->local, element->local_len) + ";";
}

// Every start tag with its depth, its namespace as declared and its local name.
TEST(XmlWalk, ReportsElementsWithTheirNamespaces) {
    // An inner declaration counts only for its own element and what is inside: xmlns='' leaves b
    // without a namespace, and its sibling c is back in x. Names are reported as written, so
    // "a&amp;b" stays undecoded. In "<a><b></a>" both elements are reported before the wrong end
    // tag is reached, so a callback must not treat them as final until the walk has returned 1.
    const struct {
        const char *text;
        int ok;
        const char *elements;
    } cases[] = {
        {"<D:a xmlns:D='DAV:'><D:b><c xmlns='u'/><D:d/></D:b></D:a>", 1,
         "0:DAV:|a;1:DAV:|b;2:u|c;2:DAV:|d;"},
        {"<a xmlns='x'><b xmlns=''/><c/></a>", 1, "0:x|a;1:|b;1:x|c;"},
        {"<p:a xmlns:p='one'><p:b xmlns:p='two'/><p:c/></p:a>", 1, "0:one|a;1:two|b;1:one|c;"},
        {"<a xml:lang='en'><xml:b/></a>", 1, "0:|a;1:http://www.w3.org/XML/1998/namespace|b;"},
        {"<a xmlns:q='a&amp;b'><q:b/></a>", 1, "0:|a;1:a&amp;b|b;"},
        {"<a><b></a>", 0, "0:|a;1:|b;"},
    };
    for (const auto &c : cases) {
        walked seen;
        EXPECT_EQ(xml_walk(c.text, strlen(c.text), note, &seen), c.ok) << c.text;
        EXPECT_EQ(seen.text, c.elements) << c.text;
        // Both entry points must give the same verdict on a document, whether or not a callback is
        // attached.
        EXPECT_EQ(xml_well_formed(c.text, strlen(c.text)), c.ok) << c.text;
    }
}

}  // namespace
