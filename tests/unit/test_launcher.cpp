// The launcher's command line, browser command and address order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "addresses.h"
#include "core/internal.h"
#include "launcher.h"
#include "request_log.h"

namespace {

// These tests run the launcher's argument parser, its text builders for the browser command, QR
// code and local address, the ranking of network addresses and the request log's filter and line
// format. Argument tests hand a list of options to `parse`, which fills a `parsed` record, and the
// builders then read that record's settings. The settings point into the strings kept beside them,
// so the record has to outlive what is read from it. The `LocalAddresses` tests that fill the
// global address list clear it around their work.
struct parsed {
    launcher_settings s;
    parse_result result;
    std::vector<std::string> args;  // the settings point into these
};

// Takes the options without a program name in front, as the parser receives them here. The strings
// move into the result before pointers are taken, and returning or move-assigning the record moves
// the vector, whose strings stay where they are on the heap. Copying a `parsed` would leave the
// copy's settings pointing into the original's strings.
parsed parse(std::vector<std::string> args) {
    parsed p;
    p.args = std::move(args);
    init_launcher_settings(&p.s, "/opt/site/");
    std::vector<char *> argv;
    // `&a[0]` gives the writable `char *` that an argv entry needs. It is valid for an empty
    // string too, where it points at the terminator.
    for (auto &a : p.args) argv.push_back(&a[0]);
    p.result = parse_arguments(&p.s, (int)argv.size(), argv.data());
    return p;
}

TEST(LauncherArguments, DefaultsAndLaterArgumentsWin) {
    // With no options the count is 0 and `argv.data()` may be null, so this also covers a parser
    // that gets nothing to read.
    parsed p = parse({});
    EXPECT_EQ(p.result, PARSE_OK);
    EXPECT_STREQ(p.s.document_root, "/opt/site/");
    EXPECT_STREQ(p.s.port_text, "0");
    EXPECT_TRUE(p.s.cors);
    EXPECT_TRUE(p.s.no_cache && p.s.no_cache_text_only);
    ASSERT_NE(p.s.open_command, nullptr);

    // `-port` comes twice and the second value, "2", has to win. The other options move their
    // settings away from the defaults checked above.
    p = parse({"-port=1", "-port=2", "-cors=false", "-nocache=all", "-root=/srv", "-interface=3"});
    EXPECT_STREQ(p.s.port_text, "2");
    EXPECT_FALSE(p.s.cors);
    EXPECT_TRUE(p.s.no_cache);
    EXPECT_FALSE(p.s.no_cache_text_only);
    EXPECT_STREQ(p.s.document_root, "/srv");
    EXPECT_EQ(p.s.interface_index, 3);

    // Reading `-interface` is lenient: the space before -2 and the "x" after it are passed over
    // and the index becomes -2. Whether that text names an entry is settled later by
    // `chosen_interface`. "-Q" must not count as "-q", so `quiet` stays false.
    p = parse({"-nocache=off", "-interface= -2x", "-unknown", "-Q"});
    EXPECT_FALSE(p.s.no_cache || p.s.no_cache_text_only);
    EXPECT_EQ(p.s.interface_index, -2);
    EXPECT_FALSE(p.s.quiet);
}

TEST(LauncherArguments, HelpStopsReading) {
    // Options before the help word are read first and do not hide it.
    EXPECT_EQ(parse({"-q", "-help"}).result, PARSE_HELP);
    EXPECT_EQ(parse({"-?", "-root=x"}).result, PARSE_HELP);
    // With a value attached, "-help=1" is no longer the help word, and parsing still ends in
    // `PARSE_OK`.
    EXPECT_EQ(parse({"-help=1"}).result, PARSE_OK);
}

TEST(LauncherArguments, HelpAndVersionWords) {
    // Help and version words must match exactly, including case and the number of dashes, so "-H",
    // "--h" and "-version" do not trigger them. Where both a version word and a help word are
    // given, the earlier one decides: "--version" before "-help" yields `PARSE_VERSION`.
    struct {
        std::vector<std::string> args;
        parse_result expected;
    } cases[] = {
        {{"--help"}, PARSE_HELP},
        {{"-h"}, PARSE_HELP},
        {{"/?"}, PARSE_HELP},
        {{"-reload=yes", "--help"}, PARSE_HELP},  // the help wins over a refused value
        {{"--version", "-help"}, PARSE_VERSION},
        {{"-port=1", "--version"}, PARSE_VERSION},
        {{"-H"}, PARSE_OK},
        {{"--h"}, PARSE_OK},
        {{"-version"}, PARSE_OK},
        {{"--version=1"}, PARSE_OK},
    };
    for (auto &c : cases) EXPECT_EQ(parse(c.args).result, c.expected) << c.args[0];
}

TEST(LauncherArguments, UnknownArgumentsAreKeptForOneWarningEach) {
    // The known `-port=81` stands among unknown arguments to show that they do not stop the
    // reading. "-qr" is unknown because it lacks a value, "--reload=on" because of its second
    // dash.
    parsed p = parse({"-prot=80", "-port=81", "-Q", "extra", "-qr", "--reload=on"});
    EXPECT_EQ(p.result, PARSE_OK);
    EXPECT_STREQ(p.s.port_text, "81");
    // Copied into strings so that the comparison is by content and order; comparing the stored
    // pointers would compare addresses.
    std::vector<std::string> unknown(p.s.unknown_arguments,
                                     p.s.unknown_arguments + p.s.unknown_count);
    EXPECT_EQ(unknown, (std::vector<std::string>{"-prot=80", "-Q", "extra", "-qr", "--reload=on"}));
    // Three more than the limit are passed. The count has to stop at the limit instead of running
    // past the room for the entries, and parsing goes on.
    std::vector<std::string> many(MAX_UNKNOWN_ARGUMENTS + 3, "-x");
    EXPECT_EQ(parse(many).s.unknown_count, MAX_UNKNOWN_ARGUMENTS);
}

TEST(LauncherArguments, ValuesAnOptionDoesNotTakeAreRefusedWithTheValuesItTakes) {
    // Each message names the option, lists the words it takes and quotes the refused text as
    // typed. An empty value shows as a pair of quotes, and "On" is refused because case matters.
    struct {
        const char *arg;
        const char *error;
    } cases[] = {
        {"-reload=yes", "-reload takes on, full or off, not \"yes\""},
        {"-reload=", "-reload takes on, full or off, not \"\""},
        {"-qr=maybe", "-qr takes auto, on or off, not \"maybe\""},
        {"-nocache=none", "-nocache takes default, all or off, not \"none\""},
        {"-cors=yes", "-cors takes true or false, not \"yes\""},
        {"-cors=on", "-cors takes true or false, not \"on\""},
        {"-isolate=maybe", "-isolate takes on or off, not \"maybe\""},
        {"-precompressed=On", "-precompressed takes on or off, not \"On\""},
        {"-dotfiles=hide", "-dotfiles takes deny or allow, not \"hide\""},
    };
    for (auto &c : cases) {
        parsed p = parse({c.arg});
        // `PARSE_TOO_LONG` is the result for a refused word as well as for text that does not fit,
        // so callers have to tell the two apart by `error_text`.
        EXPECT_EQ(p.result, PARSE_TOO_LONG) << c.arg;
        EXPECT_STREQ(p.s.error_text, c.error);
    }
}

TEST(LauncherArguments, YesNoTrueFalseStandForOnAndOff) {
    struct {
        const char *arg;
        bool isolate;
    } cases[] = {{"-isolate=on", true},   {"-isolate=yes", true}, {"-isolate=true", true},
                 {"-isolate=off", false}, {"-isolate=no", false}, {"-isolate=false", false}};
    for (auto &c : cases) {
        // The opposite value goes first, so the tested word has to change the setting. For
        // "-isolate=yes" the arguments are "-isolate=off" and then "-isolate=yes"; without the
        // first, a word that was ignored could pass by matching the default.
        parsed p = parse({"-isolate=" + std::string(c.isolate ? "off" : "on"), c.arg});
        EXPECT_EQ(p.result, PARSE_OK) << c.arg;
        EXPECT_EQ(p.s.isolate, c.isolate) << c.arg;
    }
    // Precompressed files are on by default, so a false here shows that "no" was read.
    EXPECT_FALSE(parse({"-precompressed=no"}).s.precompressed);
    // The specified forms of -cors keep their words alone.
    EXPECT_EQ(parse({"-cors=false", "-cors=true"}).s.cors, 1);
}

TEST(LauncherArguments, PortTexts) {
    struct {
        const char *arg;
        bool accepted;
        // A part of the expected message. Accepted cases use "", which `strstr` finds in any text,
        // so the same check serves both kinds.
        const char *error_part;
    } cases[] = {
        {"-port=8080", true, ""},
        {"-port=0", true, ""},
        {"-port=65535", true, ""},
        {"-port=127.0.0.1:8080", true, ""},
        {"-port=8080,8443s", true, ""},
        {"-port=8080x", true, ""},  // the engine names a bad format itself
        {"-port=", false, "-port= names no port"},
        {"-port=65536", false, "port 65536 is out of range"},
        {"-port=127.0.0.1:70000", false, "port 70000 is out of range"},
        {"-port=99999999999999999999999999", false, "port 99999999999999999999 is out of range"},
    };
    for (auto &c : cases) {
        // Every port text is tried with a neutral option and with a certificate. The certificate
        // adds an "s" to the port text, and that must not change which ports are accepted.
        for (const char *cert : {"-q", "-cert=a.pem"}) {
            parsed p = parse({c.arg, cert});
            EXPECT_EQ(p.result, c.accepted ? PARSE_OK : PARSE_TOO_LONG) << c.arg << " " << cert;
            // A number far too large must be refused without wrapping round into the valid range.
            // The message then shows a shorter run of its digits than was typed.
            EXPECT_NE(strstr(p.s.error_text, c.error_part), nullptr) << p.s.error_text;
        }
    }
}

TEST(LauncherArguments, PortAndAddressOfThePortText) {
    struct {
        const char *text;
        long port;
        const char *address;
    } cases[] = {
        {"8080", 8080, ""},
        {"8080s", 8080, ""},
        {"0", 0, ""},
        {"127.0.0.1:8080", 8080, "127.0.0.1"},
        {"10.1.2.3:9s", 9, "10.1.2.3"},
        {"8080,8081", 8080, ""},
        {"", -1, ""},
        {"x", -1, ""},
        {"-1", -1, ""},
        {"127.0.0.1:", -1, "127.0.0.1"},
    };
    for (auto &c : cases) {
        // Filled with "junk" so that a call which leaves the buffer alone is noticed. A port text
        // without an address has to store an empty string, also when the result is -1.
        char address[32] = "junk";
        EXPECT_EQ(port_of_port_text(c.text, address, sizeof address), c.port) << c.text;
        EXPECT_STREQ(address, c.address) << c.text;
    }
}

TEST(LauncherArguments, InterfaceChoiceNamesAnEntry) {
    // `expected` is an index below `count`, or -1 when the given choice names no entry. Checking
    // is strict here: " 1", "1x" and the empty text are refused although they start like or
    // resemble a number, and with 3 entries the highest choice is 2. A later choice replaces a bad
    // earlier one.
    struct {
        std::vector<std::string> args;
        int count;
        int expected;
    } cases[] = {
        {{}, 3, 0},
        {{}, 0, 0},  // no choice: the first, or none at all
        {{"-interface=2"}, 3, 2},
        {{"-interface=0"}, 1, 0},
        {{"-interface=3"}, 3, -1},
        {{"-interface=7"}, 3, -1},
        {{"-interface=0"}, 0, -1},
        {{"-interface=-1"}, 3, -1},
        {{"-interface=abc"}, 3, -1},
        {{"-interface=1x"}, 3, -1},
        {{"-interface= 1"}, 3, -1},
        {{"-interface="}, 3, -1},
        {{"-interface=9", "-interface=1"}, 3, 1},
    };
    for (auto &c : cases) {
        parsed p = parse(c.args);
        // Without `-interface` the answer is 0 even when `count` is 0, so a caller must look at
        // the count before using the result as an index.
        EXPECT_EQ(chosen_interface(&p.s, c.count), c.expected)
            << (c.args.empty() ? "" : c.args.back()) << " of " << c.count;
    }
}

TEST(LauncherArguments, CertificateMarksThePortForTls) {
    // The certificate comes before the port here, so the "s" has to reach a port text that is set
    // later. An empty path still counts as a given certificate.
    parsed p = parse({"-cert=", "-port=8080"});
    EXPECT_TRUE(p.s.cert_given);
    EXPECT_STREQ(p.s.cert_path, "");
    EXPECT_STREQ(p.s.port_text, "8080s");
    p = parse({"-cert=a.pem", "-port=8080,8081"});
    // Of a port list, the last entry alone gets the mark: "8080,8081" becomes "8080,8081s".
    EXPECT_STREQ(p.s.port_text, "8080,8081s");
    // With no `-port` the mark goes on the default "0".
    EXPECT_STREQ(parse({"-cert=a.pem"}).s.port_text, "0s");
}

TEST(LauncherArguments, CertificateAuto) {
    parsed p = parse({"-cert=auto"});
    EXPECT_TRUE(p.s.cert_given && p.s.cert_auto);
    EXPECT_STREQ(p.s.port_text, "0s");
    // "auto" is a word of its own, matched exactly. A later path takes it back, and "./auto" is
    // the way to name a file that is called auto.
    EXPECT_FALSE(parse({"-cert=auto", "-cert=site.pem"}).s.cert_auto);
    EXPECT_FALSE(parse({"-cert=./auto"}).s.cert_auto);
    EXPECT_FALSE(parse({"-cert=AUTO"}).s.cert_auto);
    EXPECT_FALSE(parse({}).s.cert_auto);
}

TEST(LauncherArguments, OpenForms) {
    // "default" leaves the earlier choice as it is: after "no" the command stays null, and after
    // "/x" it stays "/x". It does not bring back the command that stands when no `-open` is given.
    EXPECT_EQ(parse({"-open=no", "-open=default"}).s.open_command, nullptr);
    parsed p = parse({"-open=/usr/bin/my browser"});
    EXPECT_TRUE(p.s.open_is_path);
    EXPECT_STREQ(p.s.open_command, "/usr/bin/my browser");
    EXPECT_STREQ(parse({"-open=/x", "-open=default"}).s.open_command, "/x");
}

TEST(LauncherArguments, ValuesThatDoNotFitAreRefused) {
    // 4095 characters are the longest root accepted and 4096 are refused, which fits a 4096-byte
    // buffer that keeps one byte for the terminator.
    EXPECT_EQ(parse({"-root=" + std::string(4095, 'a')}).result, PARSE_OK);
    EXPECT_EQ(parse({"-root=" + std::string(4096, 'a')}).result, PARSE_TOO_LONG);
    // Port lists, so that the first port is one that exists.
    EXPECT_EQ(parse({"-port=1," + std::string(61, '1')}).result, PARSE_OK);
    // "1," and 61 digits make 63 characters, the most that is taken. One digit more makes 64 and
    // is refused.
    EXPECT_EQ(parse({"-port=1," + std::string(62, '1')}).result, PARSE_TOO_LONG);
    // The "s" of a certificate must fit too.
    EXPECT_EQ(parse({"-cert=a", "-port=1," + std::string(60, '1')}).result, PARSE_OK);
    // "1," and 61 digits would fit alone, but the "s" makes 64. The error has to name `-port=`,
    // the text that grew too long, although the certificate caused the extra character.
    parsed p = parse({"-cert=a", "-port=1," + std::string(61, '1')});
    EXPECT_EQ(p.result, PARSE_TOO_LONG);
    EXPECT_NE(strstr(p.s.error_text, "-port="), nullptr);
}

TEST(LauncherArguments, QrForms) {
    EXPECT_EQ(parse({}).s.qr, QR_WHEN_TERMINAL);
    EXPECT_EQ(parse({"-qr=on"}).s.qr, QR_ALWAYS);
    EXPECT_EQ(parse({"-qr=off"}).s.qr, QR_NEVER);
    // "auto" sets the terminal-dependent mode again, so it undoes an earlier "on" or "off".
    EXPECT_EQ(parse({"-qr=off", "-qr=auto"}).s.qr, QR_WHEN_TERMINAL);
    EXPECT_EQ(parse({"-qr=off", "-qr=yes"}).s.qr, QR_ALWAYS);
    EXPECT_EQ(parse({"-qr=on", "-qr=false"}).s.qr, QR_NEVER);
    // Other values are refused, a bare -qr is unknown, and none of them is "-q".
    parsed p = parse({"-qr=on", "-qr", "-qr=ON"});
    EXPECT_EQ(p.result, PARSE_TOO_LONG);
    // A refused value leaves the setting from the earlier argument in place, here the "on" that
    // came first.
    EXPECT_EQ(p.s.qr, QR_ALWAYS);
    EXPECT_FALSE(p.s.quiet);
    EXPECT_EQ(p.s.unknown_count, 1);
}

TEST(LauncherArguments, DotfilesForms) {
    // Null means that the option was not given, which differs from an explicit "deny".
    EXPECT_EQ(parse({}).s.dotfiles, nullptr);  // the engine's default stands
    EXPECT_STREQ(parse({"-dotfiles=allow"}).s.dotfiles, "allow");
    EXPECT_STREQ(parse({"-dotfiles=allow", "-dotfiles=deny"}).s.dotfiles, "deny");
    // Other values are refused and change nothing.
    parsed p = parse({"-dotfiles=allow", "-dotfiles=yes", "-dotfiles"});
    EXPECT_EQ(p.result, PARSE_TOO_LONG);
    EXPECT_STREQ(p.s.dotfiles, "allow");
}

TEST(LauncherArguments, ReloadForms) {
    EXPECT_EQ(parse({}).s.reload, nullptr);
    EXPECT_STREQ(parse({"-reload=on"}).s.reload, "on");
    EXPECT_STREQ(parse({"-reload=full"}).s.reload, "full");
    // "off" is stored as null, the same as no `-reload` at all, so code that reads the setting has
    // one value to test for.
    EXPECT_EQ(parse({"-reload=on", "-reload=off"}).s.reload, nullptr);
    // Other spellings are refused and change nothing; "yes" could be on or full.
    parsed p = parse({"-reload=full", "-reload=ON", "-reload", "-reload=yes"});
    EXPECT_EQ(p.result, PARSE_TOO_LONG);
    EXPECT_STREQ(p.s.reload, "full");
}

TEST(LauncherQrText, PageAddressAsAUrl) {
    // The base address and the `-url` text are joined with a "/" if the text does not begin with
    // one, and an empty text adds nothing. Spaces, quotes, angle brackets, control bytes and the
    // bytes of non-ASCII letters become percent codes. An existing "%20" stays as it is and is not
    // encoded a second time, and "?", "&", "=" and "#" keep their meaning.
    struct {
        std::vector<std::string> args;
        const char *expected;
    } cases[] = {
        {{}, "http://10.0.0.5:8080"},
        {{"-url="}, "http://10.0.0.5:8080"},
        {{"-url=tour.html"}, "http://10.0.0.5:8080/tour.html"},
        {{"-url=/demo/"}, "http://10.0.0.5:8080/demo/"},
        {{"-url=page.html?a=1&b=2#top"}, "http://10.0.0.5:8080/page.html?a=1&b=2#top"},
        {{"-url=my page.html"}, "http://10.0.0.5:8080/my%20page.html"},
        {{"-url=already%20encoded"}, "http://10.0.0.5:8080/already%20encoded"},
        {{"-url=\xc3\xa9t\xc3\xa9/\"q\"<b>`{}\x7f"},
         "http://10.0.0.5:8080/%C3%A9t%C3%A9/%22q%22%3Cb%3E%60%7B%7D%7F"},
    };
    for (auto &c : cases) {
        parsed p = parse(c.args);
        char text[4096];
        ASSERT_EQ(build_qr_text(&p.s, "http://10.0.0.5:8080", text, sizeof text), 1);
        EXPECT_STREQ(text, c.expected);
    }
    parsed p = parse({"-url=a b"});
    // The base is 20 characters, "/a" brings it to 22, and the terminator fills byte 23. The whole
    // text would need 27 bytes, so the call has to report 0 and not hand over a shortened address.
    char small[23];  // room for "http://10.0.0.5:8080/a" but not for "%20b"
    EXPECT_EQ(build_qr_text(&p.s, "http://10.0.0.5:8080", small, sizeof small), 0);
}

TEST(LauncherArguments, WebAppForms) {
    parsed p = parse({});
    EXPECT_EQ(p.s.fallback_file, nullptr);
    EXPECT_STREQ(p.s.extra_headers, "");
    EXPECT_FALSE(p.s.isolate);
    EXPECT_TRUE(p.s.precompressed);

    // Headers add up where other options replace: two `-header` arguments are kept in order,
    // joined by a line feed with none at the end.
    p = parse({"-fallback=index.html", "-header=X-A: 1", "-header=X-B: two words", "-isolate=on",
               "-precompressed=off"});
    EXPECT_EQ(p.result, PARSE_OK);
    EXPECT_STREQ(p.s.fallback_file, "index.html");
    EXPECT_STREQ(p.s.extra_headers, "X-A: 1\nX-B: two words");
    EXPECT_TRUE(p.s.isolate);
    EXPECT_FALSE(p.s.precompressed);
    p = parse({"-isolate=on", "-isolate=off", "-precompressed=off", "-precompressed=on"});
    EXPECT_FALSE(p.s.isolate);
    EXPECT_TRUE(p.s.precompressed);

    // One argument is one header: a line break would make it two.
    for (const char *bad : {"-header=X-A: 1\nX-B: 2", "-header="}) {
        // The empty header is refused as well, with the same result and an error that names the
        // option.
        p = parse({bad});
        EXPECT_EQ(p.result, PARSE_TOO_LONG) << bad;
        EXPECT_NE(strstr(p.s.error_text, "-header="), nullptr) << p.s.error_text;
    }
    // "X: " is 3 characters, so this header is exactly `EXTRA_HEADERS_MAX` long and is accepted.
    // The next one is a single character longer and is refused.
    EXPECT_EQ(parse({"-header=X: " + std::string(EXTRA_HEADERS_MAX - 3, 'v')}).result, PARSE_OK);
    EXPECT_EQ(parse({"-header=X: " + std::string(EXTRA_HEADERS_MAX - 2, 'v')}).result,
              PARSE_TOO_LONG);
}

TEST(LauncherOpenCommand, AddressAndSuffixAreOneQuotedArgument) {
    // The address goes to a shell, so it stands in single quotes, where `$HOME`, backticks, "&"
    // and spaces are plain text. A single quote inside it closes the quoting, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. Nothing is percent-encoded here, unlike in
    // the QR text. A leading backslash counts as a separator, so no "/" is put before it.
    struct {
        std::vector<std::string> args;
        const char *expected;
    } cases[] = {
        {{}, "xdg-open 'http://10.0.0.5:8080'"},
        {{"-url=tour.html"}, "xdg-open 'http://10.0.0.5:8080/tour.html'"},
        {{"-url=/a"}, "xdg-open 'http://10.0.0.5:8080/a'"},
        {{"-url=\\a"}, "xdg-open 'http://10.0.0.5:8080\\a'"},
        {{"-url="}, "xdg-open 'http://10.0.0.5:8080'"},
        {{"-url=page.html?a=1&b=2"}, "xdg-open 'http://10.0.0.5:8080/page.html?a=1&b=2'"},
        {{"-url=it's $HOME `x`"}, "xdg-open 'http://10.0.0.5:8080/it'\\''s $HOME `x`'"},
        {{"-open=/opt/my app/run"}, "'/opt/my app/run' 'http://10.0.0.5:8080'"},
    };
    for (auto &c : cases) {
        parsed p = parse(c.args);
        char command[4096];
        // Building the command must succeed on every platform, while its text is compared on
        // Linux, where the expected "xdg-open" form applies.
        ASSERT_EQ(build_open_command(&p.s, "http://10.0.0.5:8080", command, sizeof command), 1);
#ifdef __linux__
        EXPECT_STREQ(command, c.expected);
#endif
    }
}

TEST(LauncherOpenCommand, TooLongCommandIsRefused) {
    // The suffix alone is longer than the 4096-byte buffer. The result must be 0, because a
    // command cut short could lose its closing quote.
    parsed p = parse({"-url=" + std::string(4100, 'x')});
    char command[4096];
    EXPECT_EQ(build_open_command(&p.s, "http://localhost:1", command, sizeof command), 0);
}

// Empties the address list, which is global and so carries over from one test to the next. The
// entries are heap strings owned by the list and are freed before the count is reset. The null in
// the first slot keeps the list null-terminated when it is empty.
void reset_addresses() {
    for (int i = 0; i < local_address_count; i++) free(local_addresses[i]);
    local_address_count = 0;
    local_addresses[0] = nullptr;
}

// Copies the strings, so the result can be compared by content and stays valid after
// `reset_addresses` frees the originals.
std::vector<std::string> listed() {
    std::vector<std::string> v;
    for (int i = 0; i < local_address_count; i++) v.push_back(local_addresses[i]);
    return v;
}

TEST(LocalAddresses, OrderSkipsAndLimit) {
    reset_addresses();
    const char *found[] = {"192.168.1.20",  "127.0.0.1", "10.0.0.5", "169.254.3.4", "127.0.1.1",
                           "192.168.1.100", "10.0.0.5",  "0.1.2.3",  "169.1.2.3"};
    add_local_address_candidates(found, 9);
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"10.0.0.5", "169.1.2.3", "192.168.1.20", "192.168.1.100",
                                        "127.0.1.1", "169.254.3.4", "0.1.2.3"}));
    reset_addresses();
    std::vector<std::string> many;
    for (int i = 20; i > 0; i--) many.push_back("10.0.0." + std::to_string(i));
    std::vector<const char *> pointers;
    for (auto &m : many) pointers.push_back(m.c_str());
    add_local_address_candidates(pointers.data(), (int)pointers.size());
    ASSERT_EQ(local_address_count, 16);
    EXPECT_EQ(listed().front(), "10.0.0.5");  // 20..5 were kept, then sorted
    EXPECT_EQ(listed().back(), "10.0.0.20");
    // The terminating null stands after 16 entries, so the array needs one slot more than the
    // limit.
    EXPECT_EQ(local_addresses[16], nullptr);
    reset_addresses();
}

// Builds one interface record for the tables below. It starts zeroed so that fields not set here
// have a fixed value, and `snprintf` cuts a name or address that is too long and still terminates
// it.
interface_address entry(const char *name, const char *address, int flags, int default_route) {
    interface_address a = {};
    snprintf(a.name, sizeof a.name, "%s", name);
    snprintf(a.address, sizeof a.address, "%s", address);
    a.flags = flags;
    a.default_route = default_route;
    return a;
}

const int LINK = INTERFACE_HAS_LINK, P2P = INTERFACE_POINT_TO_POINT;

TEST(LocalAddresses, RankedByWhatAPhoneBesideTheComputerReaches) {
    struct {
        const char *what;
        std::vector<interface_address> found;
        std::vector<std::string> expected;
    } cases[] = {
        {"laptop: Wi-Fi with the default route before lower numbers",
         {entry("docker0", "172.17.0.1", 0, 0), entry("tun0", "10.8.0.2", LINK | P2P, 0),
          entry("virbr0", "192.168.122.1", LINK, 0), entry("wlan0", "192.168.1.50", LINK, 1),
          entry("eth1", "10.0.0.5", LINK, 0)},
         {"192.168.1.50", "10.0.0.5", "10.8.0.2"}},
        {"no default route: linked ones by number, tunnels after",
         {entry("wg0", "10.1.0.1", LINK, 0), entry("eth0", "192.168.1.9", LINK, 0),
          entry("enp3s0", "172.20.0.4", LINK, 0)},
         {"172.20.0.4", "192.168.1.9", "10.1.0.1"}},
        {"a VPN with the default route still after the network",
         {entry("tun0", "10.8.0.2", LINK | P2P, 1), entry("wlan0", "192.168.1.50", LINK, 0)},
         {"192.168.1.50", "10.8.0.2"}},
        {"point-to-point by its flag whatever its name",
         {entry("myvpn", "10.9.0.1", LINK | P2P, 0), entry("eth0", "192.168.5.5", LINK, 0)},
         {"192.168.5.5", "10.9.0.1"}},
        {"no link: left out even with the default route",
         {entry("eth0", "192.168.1.9", 0, 1), entry("wlan0", "192.168.2.7", LINK, 0)},
         {"192.168.2.7"}},
        {"bridges of containers and machines, with a link or not",
         {entry("br-5a3e", "172.18.0.1", LINK, 0), entry("veth12", "169.254.1.1", LINK, 0),
          entry("docker0", "172.17.0.1", LINK, 0), entry("vboxnet0", "192.168.56.1", LINK, 0),
          entry("lxcbr0", "10.0.3.1", LINK, 0)},
         {}},
        {"repeated addresses and 127.0.0.1 once or never",
         {entry("eth0", "192.168.1.9", LINK, 1), entry("eth0:1", "192.168.1.9", LINK, 0),
          entry("dummy0", "127.0.0.1", LINK, 0), entry("eth1", "127.0.1.1", LINK, 0)},
         {"192.168.1.9", "127.0.1.1"}},
        {"link-local after ordinary ones of the same class",
         {entry("eth0", "169.254.3.4", LINK, 0), entry("eth1", "192.168.1.20", LINK, 0)},
         {"192.168.1.20", "169.254.3.4"}},
    };
    for (auto &c : cases) {
        int order[MAX_LOCAL_ADDRESSES];
        int n = rank_interface_addresses(c.found.data(), (int)c.found.size(), order,
                                         MAX_LOCAL_ADDRESSES);
        std::vector<std::string> got;
        // The ranking returns positions in `found` and not addresses, so each result has to be
        // looked up there.
        for (int i = 0; i < n; i++) got.push_back(c.found[order[i]].address);
        EXPECT_EQ(got, c.expected) << c.what;
    }
    std::vector<interface_address> many;
    for (int i = 0; i < 20; i++)
        many.push_back(entry("eth0", ("10.0.0." + std::to_string(20 - i)).c_str(), LINK, 0));
    int order[4];
    ASSERT_EQ(rank_interface_addresses(many.data(), 20, order, 4), 4);
    EXPECT_STREQ(many[order[0]].address, "10.0.0.17");  // the first four found, ranked
}

TEST(LocalAddresses, WhyOneIsLeftOut) {
    // The bridge has a link and is still left out, so its name decides. The unlinked one has the
    // default route, which does not save it. Null means that the interface is kept.
    interface_address bridge = entry("docker0", "1.2.3.4", LINK, 0);
    interface_address unlinked = entry("eth0", "1.2.3.4", 0, 1);
    interface_address linked = entry("eth0", "1.2.3.4", LINK, 0);
    EXPECT_STREQ(left_out_reason(&bridge), "virtual bridge");
    EXPECT_STREQ(left_out_reason(&unlinked), "no link");
    EXPECT_EQ(left_out_reason(&linked), nullptr);
}

TEST(LocalAddresses, CompareIsNumericAndTolerant) {
    EXPECT_LT(compare_addresses("192.168.1.20", "192.168.1.100"), 0);
    EXPECT_GT(compare_addresses("127.0.1.1", "192.168.1.1"), 0);
    // Text that is no address compares as equal to a valid one, so a result of 0 does not prove
    // that two entries are the same.
    EXPECT_EQ(compare_addresses("garbage", "10.0.0.1"), 0);
    EXPECT_EQ(compare_addresses("10.0.0.1", "10.0.0.1"), 0);
}

}  // namespace

TEST(RequestLog, WhichRequestsGetALine) {
    // Errors begin at 400, so 399 gets no line under `LOG_ERRORS`. With `LOG_ON`, the server's own
    // script and stylesheet and long-lived streams are still left out. The path has to match from
    // the root: the same stylesheet name under /sub/ is an ordinary request. A null path is
    // accepted and logged.
    struct {
        log_choice choice;
        int status;
        const char *path;
        int stream;
        int logged;
    } cases[] = {
        {LOG_OFF, 404, "/gone.js", STREAM_NONE, 0},
        {LOG_ON, 200, "/", STREAM_NONE, 1},
        {LOG_ON, 304, "/a.css", STREAM_NONE, 1},
        {LOG_ERRORS, 200, "/", STREAM_NONE, 0},
        {LOG_ERRORS, 399, "/", STREAM_NONE, 0},
        {LOG_ERRORS, 400, "/", STREAM_NONE, 1},
        {LOG_ERRORS, 503, "/", STREAM_NONE, 1},
        {LOG_ON, 200, "/qorvextestingserver-reload.js", STREAM_NONE, 0},
        {LOG_ON, 200, "/qorvextestingserver.css", STREAM_NONE, 0},
        {LOG_ON, 200, "/qorvextestingserver-events", STREAM_RELOAD, 0},
        {LOG_ON, 200, "/api/feed", STREAM_HELD, 0},
        {LOG_ON, 200, "/sub/qorvextestingserver.css", STREAM_NONE, 1},
        {LOG_ON, 500, nullptr, STREAM_NONE, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(request_is_logged(c.choice, c.status, c.path, c.stream), c.logged)
            << c.choice << " " << c.status << " " << (c.path ? c.path : "(null)");
    }
}

TEST(RequestLog, LineMarksErrorsInTextAndColour) {
    // An error status carries a "!" in the text itself, so it can be told without colour. A plain
    // status has a space in that place, which keeps 200 and 404 lines aligned. A status of -1
    // prints as "-". Colour codes wrap the status and its mark alone and are reset before the
    // method.
    struct {
        int status;
        int colour;
        const char *expected;
    } cases[] = {
        {200, 0, "10:00:01  10.0.0.7  200   GET /a?b=1  1234 B  5 ms"},
        {404, 0, "10:00:01  10.0.0.7  404!  GET /a?b=1  1234 B  5 ms"},
        {-1, 0, "10:00:01  10.0.0.7  -   GET /a?b=1  1234 B  5 ms"},
        {200, 1, "10:00:01  10.0.0.7  \x1b[32m200 \x1b[0m  GET /a?b=1  1234 B  5 ms"},
        {301, 1, "10:00:01  10.0.0.7  \x1b[36m301 \x1b[0m  GET /a?b=1  1234 B  5 ms"},
        {404, 1, "10:00:01  10.0.0.7  \x1b[33m404!\x1b[0m  GET /a?b=1  1234 B  5 ms"},
        {502, 1, "10:00:01  10.0.0.7  \x1b[31m502!\x1b[0m  GET /a?b=1  1234 B  5 ms"},
    };
    for (const auto &c : cases) {
        request_line line = {"10:00:01", "10.0.0.7", "GET", "/a?b=1", c.status, 1234, 5};
        char out[256];
        size_t n = format_request_line(&line, c.colour, out, sizeof out);
        EXPECT_STREQ(out, c.expected);
        // The returned length counts the colour codes too, as it is the number of bytes in the
        // text.
        EXPECT_EQ(n, strlen(c.expected));
    }
    request_line line = {"10:00:01", "10.0.0.7", "GET", "/a", 200, 1, 1};
    char small[12];
    // The result is what was written, 11 characters in a 12-byte buffer, and not the length the
    // full line would have had, as `snprintf` would return. The cut text is still terminated.
    EXPECT_EQ(format_request_line(&line, 0, small, sizeof small), sizeof small - 1);
    EXPECT_STREQ(small, "10:00:01  1");
}

TEST(LauncherOpenCommand, ThisComputerOpensLocalhost) {
    struct {
        std::vector<std::string> args;
        int port;
        const char *expected;
    } cases[] = {
        {{}, 8080, "http://localhost:8080"},
        {{"-cert=server.pem"}, 443, "https://localhost:443"},
        {{"-cert=auto", "-port=9000"}, 9000, "https://localhost:9000"},
        {{"-port=127.0.0.1:8080"}, 8080, "http://localhost:8080"},
        {{"-port=127.0.0.2:8080"}, 8080, "http://localhost:8080"},
        {{"-port=0.0.0.0:8080"}, 8080, "http://localhost:8080"},
        // Bound to one network address only: localhost would not reach it.
        {{"-port=192.168.1.5:8080"}, 8080, "http://192.168.1.5:8080"},
        {{"-port=10.0.0.1:0", "-cert=a.pem"}, 41000, "https://10.0.0.1:41000"},
    };
    for (auto &c : cases) {
        parsed p = parse(c.args);
        char out[128];
        ASSERT_EQ(build_local_address(&p.s, c.port, out, sizeof out), 1);
        EXPECT_STREQ(out, c.expected);
    }
    parsed p = parse({});
    // Eight bytes cannot hold the address, and the call has to answer 0.
    char tiny[8];
    EXPECT_EQ(build_local_address(&p.s, 8080, tiny, sizeof tiny), 0);
}
