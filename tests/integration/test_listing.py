"""The folder listing page over real connections: the page as the templates
write it, what is left out, sizes, the parent row, HEAD, closing, large
folders, sorting under concurrent requests, and names that hold markup."""

import html
import os
import random
import re
import threading
import time
import unittest

import qvtest
from qvtest import get, raw_request, split_response, start_host, temp_dir, write_file

STYLESHEET = "/qorvextestingserver.css"
RESPONSE_HEAD = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
# The launcher's CORS switch is on: its listing carries the line too.
LAUNCHER_HEAD = RESPONSE_HEAD[:-2] + b"Access-Control-Allow-Origin: *\r\n\r\n"
ROW_RE = re.compile(r'<tr class="tr_item( hilight)?"><td class="td_icon"><div class="icon ([^"]+)"></div></td>'
                    r'<td class="td_name"><a href="([^"]*)">([^<]*)</a></td><td class="td_type">([^<]*)</td>'
                    r'<td class="td_size">([^<]*)</td><td class="td_date">([^<]*)</td></tr>\n')
ARROW_RE = re.compile(r'<th class="th_(name|type|size|date)"[^>]*>(?:(?!</th>).)*'
                      r'<div class="sort (sort_dn|sort_up)"></div>')
BASE_TIME = 1709251200  # 2024-03-01 00:00 UTC


def page_head(title, trail, local, marks):
    return ('<!DOCTYPE html>\n<html>\n<head>\n<title>%s</title>\n'
            '<meta name="viewport" content="width=device-width, initial-scale=1" />\n'
            '<link rel="stylesheet" type="text/css" href="/qorvextestingserver.css" />\n'
            '</head>\n<body>\n<div class="page">\n<div class="pageinner">\n'
            '<div class="head1">qorvex Testing Server<!-- 1.20.3 --></div>\n<div class="head2">\n'
            '<a href="/"><div class="home"></div></a>\n'
            '<div class="loc_server">Location: %s</div>\n'
            '<div class="loc_local">Local Folder: %s</div>\n</div>\n'
            '<div class="head3"></div>\n<div class="listingcontainer">\n<table class="listing">\n'
            '<tr><th class="th_name" colspan="2"><a href="?sort=name&amp;order=%s">Name</a><div class="sort%s"></div></th>'
            '<th class="th_type"><a href="?sort=type&amp;order=%s">Type</a><div class="sort%s"></div></th>'
            '<th class="th_size"><a href="?sort=size&amp;order=%s">Size</a><div class="sort%s"></div></th>'
            '<th class="th_date"><div class="sort%s"></div><a href="?sort=date&amp;order=%s">Last&nbsp;Modified</a></th></tr>\n'
            % ((title, trail, local) + (link_direction(marks[0]), marks[0], link_direction(marks[1]), marks[1],
                                        link_direction(marks[2]), marks[2], marks[3], link_direction(marks[3]))))


def link_direction(mark):
    # A heading's link asks for the reverse of the order its column shows.
    return "desc" if mark == " sort_dn" else "asc"


PAGE_END = "</table>\n</div>\n</div>\n</div>\n</body>\n</html>"


def parent_row(uri):
    return ('<tr class="tr_item"><td class="td_icon"><div class="icon ico_pdir"></div></td>'
            '<td class="td_name"><a href="%s..">Parent directory</a></td><td class="td_type">&nbsp;</td>'
            '<td class="td_size">&nbsp;</td><td class="td_date">&nbsp;</td></tr>\n' % uri)


def entry_row(highlight, icon, href, name, label, size, date):
    return ('<tr class="tr_item%s"><td class="td_icon"><div class="icon %s"></div></td>'
            '<td class="td_name"><a href="%s">%s</a></td><td class="td_type">%s</td>'
            '<td class="td_size">%s</td><td class="td_date">%s</td></tr>\n'
            % (" hilight" if highlight else "", icon, href, name, label, size, date))


def html_text(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


def url_name(name):
    safe = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-$,;~()")
    return "".join(chr(b) if b in safe else "%%%02x" % b for b in name.encode())


def date_text(t):
    return time.strftime("%Y-%m-%d&nbsp;%H:%M", time.localtime(t))


def ascii_lower(s):
    return s.encode().lower()


# Entries of the fixture: name, size (None for a folder), label, icon,
# highlight. Sizes of files are made sparse where large.
FIXTURE = [
    ("Beta", None, "", "ico_dir", False),
    ("sub", None, "", "ico_dir", False),
    ("my page.html", 512, "HTML", "ico_html", True),
    ("b.css", 1536, "CSS", "ico_css", False),
    ("big.zip", 5000000, "Archive", "ico_zip", False),
    ("huge.mp4", 3 << 30, "Video", "ico_mov", False),
    ("notes.xyz", 3, "xyz", "ico_def", False),
    ("README", 0, "", "ico_def", False),
    ("<img src=x onerror=alert(1)>.html", 1, "HTML", "ico_html", True),
    ('a"b.txt', 2, "Text", "ico_txt", False),
    ("it's & co.txt", 4, "Text", "ico_txt", False),
    ("photo.JPG", 10, "Image", "ico_img", False),
    ("logo.png", 11, "Image", "ico_pic", False),
    ("song.mp3", 12, "Audio", "ico_snd", False),
]
# (A ".htpasswd" itself would put the whole folder behind Digest
# authentication; names that merely end so are hidden all the same.)
LEFT_OUT = [".hidden", ".git/", "users.htpasswd", "x.bak", "old.bak.1"]
SIZE_TEXT = {512: "512", 1536: "1.5k", 5000000: "4.8M", 3 << 30: "3.0G"}


def size_text(size):
    if size is None:
        return "&nbsp;"
    return SIZE_TEXT.get(size, str(size))


def make_fixture(root):
    for i, (name, size, _, _, _) in enumerate(FIXTURE):
        path = os.path.join(root, name)
        if size is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.truncate(size)
        os.utime(path, (BASE_TIME + i * 3600, BASE_TIME + i * 3600))
    for name in LEFT_OUT:
        if name.endswith("/"):
            os.mkdir(os.path.join(root, name))
        else:
            write_file(os.path.join(root, name), b"secret")
    write_file(os.path.join(root, "sub", "inner.txt"), b"x")


def expected_rows(root, uri, entries):
    out = ""
    for name, size, label, icon, highlight in entries:
        t = os.stat(os.path.join(root, name)).st_mtime
        href = uri + url_name(name) + ("/" if size is None else "")
        out += entry_row(highlight, icon, href, html_text(name), label, size_text(size), date_text(t))
    return out


def body_of(raw, head=RESPONSE_HEAD):
    assert raw.startswith(head), raw[:200]
    return raw[len(head):].decode("utf-8")


def listing(port, path, method="GET", extra=""):
    """The answer read to the close, which the request asks for: a kept
    connection's listing would come in chunks."""
    if "connection:" not in extra.lower():
        extra = "Connection: close\r\n" + extra
    return qvtest.without_date(raw_request(port, ("%s %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (method, path, extra)).encode()))


def rows_of(body):
    """The entry rows, without the parent row."""
    return [r for r in ROW_RE.findall(body) if r[1] != "ico_pdir"]


def start_launcher(test, root):
    """The launcher, once it has set its listing order (just after its report)."""
    launcher = qvtest.start_launcher(test, root)
    qvtest.wait_for(lambda: 'th_type"><a href="?sort=type&amp;order=desc">Type</a><div class="sort sort_dn"'
                    in listing(launcher.port, "/").decode("utf-8", "replace"), timeout=5)
    return launcher


class EngineListing(unittest.TestCase):
    """engine_host keeps the engine's own order, name first."""

    def setUp(self):
        self.root = temp_dir(self)
        make_fixture(self.root)
        self.host = start_host(self, {"document_root": self.root, "listening_ports": "0",
                                      "hide_files_patterns": "*.bak"})

    def test_page_is_the_templates_byte_for_byte(self):
        raw = listing(self.host.port, "/")
        folders = sorted([e for e in FIXTURE if e[1] is None], key=lambda e: ascii_lower(e[0]))
        files = sorted([e for e in FIXTURE if e[1] is not None], key=lambda e: ascii_lower(e[0]))
        local = os.path.normpath(self.root) + "/"
        expected = (page_head(html_text(os.path.basename(os.path.normpath(self.root))), "/",
                              html_text(local), [" sort_dn", "", "", ""]) +
                    expected_rows(self.root, "/", folders + files) + PAGE_END)
        self.assertEqual(body_of(raw), expected)

    def test_sizes_and_left_out_entries(self):
        body = body_of(listing(self.host.port, "/"))
        shown = {html_name: size for _, _, _, html_name, _, size, _ in rows_of(body)}
        self.assertEqual(shown["my page.html"], "512")
        self.assertEqual(shown["b.css"], "1.5k")
        self.assertEqual(shown["big.zip"], "4.8M")
        self.assertEqual(shown["huge.mp4"], "3.0G")
        self.assertEqual(shown["sub"], "&nbsp;")
        for name in LEFT_OUT:
            self.assertNotIn(html_text(name.rstrip("/")), shown)
            self.assertNotIn(url_name(name.rstrip("/")), body)
        self.assertEqual(len(shown), len(FIXTURE))

    def test_subfolder_has_parent_row_and_trail(self):
        body = body_of(listing(self.host.port, "/sub/"))
        self.assertIn("Location: /<a href='/sub/'>sub</a>/</div>", body)
        self.assertIn("<title>sub</title>", body)
        self.assertIn("Local Folder: %s/sub/</div>" % html_text(os.path.normpath(self.root)), body)
        head_end = body.index("</th></tr>\n") + len("</th></tr>\n")
        self.assertTrue(body[head_end:].startswith(parent_row("/sub/")), body[head_end:head_end + 300])
        self.assertEqual([r[3] for r in rows_of(body)], ["inner.txt"])
        root_body = body_of(listing(self.host.port, "/"))
        self.assertNotIn("Parent directory", root_body)

    def test_head_gets_the_head_of_the_page(self):
        get_raw = listing(self.host.port, "/sub/")
        head_raw = listing(self.host.port, "/sub/", method="HEAD")
        self.assertEqual(head_raw, get_raw[:get_raw.index(b"\r\n\r\n") + 4])

    def test_names_with_markup_are_shown_not_run(self):
        body = body_of(listing(self.host.port, "/"))
        self.assertNotIn("<img", body)
        self.assertNotIn('a"b', body)
        self.assertIn('<a href="/%3cimg%20src%3dx%20onerror%3dalert(1)%3e.html">'
                      '&lt;img src=x onerror=alert(1)&gt;.html</a>', body)
        self.assertIn('<a href="/a%22b.txt">a&quot;b.txt</a>', body)
        self.assertIn('<a href="/it%27s%20%26%20co.txt">it&#39;s &amp; co.txt</a>', body)
        # and the link leads to the file
        status, _, _, _ = get(self.host.port, "/%3cimg%20src%3dx%20onerror%3dalert(1)%3e.html")
        self.assertEqual(status, 200)

    def test_folder_names_with_markup_in_trail_and_links(self):
        os.mkdir(os.path.join(self.root, "<q'>"))
        write_file(os.path.join(self.root, "<q'>", "f.txt"), b"x")
        body = body_of(listing(self.host.port, "/%3Cq'%3E/"))
        self.assertIn("Location: /<a href='/%3cq%27%3e/'>&lt;q&#39;&gt;</a>/</div>", body)
        self.assertIn('<a href="/%3cq%27%3e/f.txt">f.txt</a>', body)
        self.assertIn('<a href="/%3cq%27%3e/..">Parent directory</a>', body)
        self.assertNotIn("<q", body)


class ListingConnections(unittest.TestCase):
    def test_listing_then_a_file_on_one_kept_connection(self):
        root = temp_dir(self)
        write_file(os.path.join(root, "a.txt"), b"x")
        host = start_host(self, {"document_root": root, "listening_ports": "0", "enable_keep_alive": "yes"})
        two = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        raw = qvtest.without_date(raw_request(host.port, two))
        chunked_head = RESPONSE_HEAD.replace(b"Connection: close\r\n",
                                             b"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n")
        self.assertTrue(raw.startswith(chunked_head), raw[:200])
        self.assertIn(PAGE_END.encode() + b"\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", raw)
        self.assertTrue(raw.endswith(b"\r\n\r\nx"), raw[-200:])
        self.assertEqual(raw.count(b"HTTP/1.1 200 OK\r\n"), 2)

    def test_ten_thousand_entries_all_listed(self):
        root = temp_dir(self)
        big = os.path.join(root, "many")
        os.mkdir(big)
        for i in range(10000):
            open(os.path.join(big, "entry%05d.txt" % i), "wb").close()
        host = start_host(self, {"document_root": root, "listening_ports": "0"})
        body = body_of(listing(host.port, "/many/"))
        names = [r[3] for r in rows_of(body)]
        self.assertEqual(names, ["entry%05d.txt" % i for i in range(10000)])
        self.assertTrue(body.endswith(PAGE_END))

    def test_big_folder_rows_show_their_own_sizes_and_dates(self):
        # Big enough that the entries' status is read on several threads.
        root = temp_dir(self)
        big = os.path.join(root, "big")
        os.mkdir(big)
        expected = {}
        for i in range(3000):
            name = "f%04d.txt" % i if i % 7 else "f%04d.bak" % i
            path = os.path.join(big, name)
            with open(path, "wb") as f:
                f.truncate(i % 997)
            os.utime(path, (BASE_TIME + i * 60,) * 2)
            if i % 7:
                stamp = time.strftime("%Y-%m-%d&nbsp;%H:%M", time.localtime(BASE_TIME + i * 60))
                expected[name] = (str(i % 997), stamp)
        host = start_host(self, {"document_root": root, "listening_ports": "0",
                                 "hide_files_patterns": "**.bak$"})
        body = body_of(listing(host.port, "/big/?sort=size"))
        rows = {r[3]: (r[5], r[6]) for r in rows_of(body)}
        self.assertEqual(rows, expected)

    @unittest.skipIf(qvtest.SANITIZED, "a sanitizer's allocator keeps freed memory on purpose")
    def test_memory_goes_back_after_big_listings(self):
        root = temp_dir(self)
        big = os.path.join(root, "many")
        os.mkdir(big)
        for i in range(10000):
            open(os.path.join(big, "a_longer_entry_name_%05d.txt" % i), "wb").close()
        write_file(os.path.join(root, "a.txt"), b"x")
        host = start_host(self, {"document_root": root, "listening_ports": "0", "num_threads": "16"})
        get(host.port, "/a.txt")
        before = qvtest.rss_kib(host.proc.pid)
        # Many workers in turn list the folder, each building and freeing
        # megabytes of entries.
        for _ in range(3):
            threads = [threading.Thread(target=listing, args=(host.port, "/many/")) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        after = qvtest.rss_kib(host.proc.pid)
        self.assertLess(after - before, 6 * 1024, "RSS went from %d to %d KiB" % (before, after))


def arrow_of(body):
    m = ARROW_RE.search(body)
    return (m.group(1), m.group(2) == "sort_dn") if m else None


def is_ordered(values, ascending):
    pairs = list(zip(values, values[1:]))
    return all(a <= b for a, b in pairs) if ascending else all(a >= b for a, b in pairs)


class ConcurrentSorting(unittest.TestCase):
    def test_rows_always_follow_the_arrow(self):
        root = temp_dir(self)
        extensions = ["txt", "zip", "mp3", "css", "html", "js", "png", "jpg", "pdf", "doc", "xyz", "qq"]
        rng = random.Random(7)
        n = 150
        sizes = rng.sample(range(1000), n)
        minutes = rng.sample(range(10000), n)
        names = rng.sample(range(100000), n)
        for i in range(n):
            path = os.path.join(root, "f%05d.%s" % (names[i], extensions[i % len(extensions)]))
            with open(path, "wb") as f:
                f.truncate(sizes[i])
            os.utime(path, (BASE_TIME + minutes[i] * 60,) * 2)
        host = start_host(self, {"document_root": root, "listening_ports": "0", "num_threads": "16"})
        problems = []
        pages = []

        def worker(seed):
            r = random.Random(seed)
            for _ in range(12):
                word = r.choice(["name", "type", "size", "date"])
                body = body_of(listing(host.port, "/?sort=" + word))
                arrow = arrow_of(body)
                rows = rows_of(body)
                pages.append(arrow)
                if arrow is None or len(rows) != n:
                    problems.append(("page", arrow, len(rows)))
                    continue
                key, ascending = arrow
                column = {"name": lambda row: ascii_lower(row[3]),
                          "type": lambda row: ascii_lower(row[4]),
                          "size": lambda row: int(row[5]),
                          "date": lambda row: row[6]}[key]
                if not is_ordered([column(row) for row in rows], ascending):
                    problems.append((word, arrow))

        threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(problems, [])
        self.assertEqual(len(pages), 96)
        self.assertGreater(len(set(pages)), 4, "the sort requests should have moved the arrow around")


class LauncherListing(unittest.TestCase):
    def setUp(self):
        self.root = temp_dir(self)
        make_fixture(self.root)
        self.launcher = start_launcher(self, self.root)

    def test_folders_first_then_files_grouped_by_type(self):
        body = body_of(listing(self.launcher.port, "/"), LAUNCHER_HEAD)
        rows = rows_of(body)
        self.assertEqual([r[3] for r in rows[:2]], ["Beta", "sub"])
        labels = [ascii_lower(r[4]) for r in rows[2:]]
        self.assertEqual(labels, sorted(labels), "categories out of order: %r" % labels)
        # inside the HTML group: by name
        html = [r[3] for r in rows if r[4] == "HTML"]
        self.assertEqual(html, ["&lt;img src=x onerror=alert(1)&gt;.html", "my page.html"])
        # the hidden-pattern default is empty, so only dot and password files go
        shown = [r[3] for r in rows]
        self.assertIn("x.bak", shown)
        for name in (".hidden", ".git", "users.htpasswd"):
            self.assertNotIn(name, shown)
        self.assertEqual(arrow_of(body), ("type", True))
        self.assertNotIn("<img", body)

    def test_a_chosen_order_survives_reloads_and_other_devices(self):
        root = temp_dir(self)
        for i, size in enumerate([300, 100, 500, 200, 400]):
            write_file(os.path.join(root, "f%d.txt" % i), b"x" * size)
        port = start_launcher(self, root).port

        def link_of(body, column):
            m = re.search(r'<th class="th_%s"[^>]*>(?:(?!</th>).)*?<a href="([^"]*)"' % column, body)
            return html.unescape(m.group(1))

        def sizes(body):
            return [int(r[5]) for r in rows_of(body)]

        # Size, clicked once: ascending; its link now asks for the reverse.
        first = body_of(listing(port, "/"), LAUNCHER_HEAD)
        ascending_link = link_of(first, "size")
        body = body_of(listing(port, "/" + ascending_link), LAUNCHER_HEAD)
        self.assertEqual((arrow_of(body), sizes(body)), (("size", True), [100, 200, 300, 400, 500]))
        descending_link = link_of(body, "size")
        self.assertNotEqual(descending_link, ascending_link)
        # Clicked again: descending, and so it stays over five reloads of
        # that address, while another device loads the ascending one.
        for _ in range(5):
            body = body_of(listing(port, "/" + descending_link), LAUNCHER_HEAD)
            self.assertEqual((arrow_of(body), sizes(body)), (("size", False), [500, 400, 300, 200, 100]))
            other = body_of(listing(port, "/" + ascending_link), LAUNCHER_HEAD)
            self.assertEqual(sizes(other), [100, 200, 300, 400, 500])
        # A bare sort= still turns the shared order round.
        body = body_of(listing(port, "/?sort=size"), LAUNCHER_HEAD)
        self.assertEqual(arrow_of(body), ("size", False))
        body = body_of(listing(port, "/?sort=size"), LAUNCHER_HEAD)
        self.assertEqual(arrow_of(body), ("size", True))

    def test_page_byte_for_byte_apart_from_dates(self):
        raw = listing(self.launcher.port, "/sub/")
        local = os.path.normpath(self.root) + "/sub/"
        t = os.stat(os.path.join(self.root, "sub", "inner.txt")).st_mtime
        expected = (page_head("sub", "/<a href='/sub/'>sub</a>/", html_text(local), ["", " sort_dn", "", ""]) +
                    parent_row("/sub/") +
                    entry_row(False, "ico_txt", "/sub/inner.txt", "inner.txt", "Text", "1", "DATE") + PAGE_END)
        body = body_of(raw, LAUNCHER_HEAD)
        self.assertEqual(re.sub(r"\d{4}-\d\d-\d\d&nbsp;\d\d:\d\d", "DATE", body), expected)
        self.assertIn(date_text(t), body)

    def test_stylesheet_served_beside_the_listing(self):
        status, _, _, css = get(self.launcher.port, STYLESHEET)
        self.assertEqual(status, 200)
        self.assertNotIn(b"\n", css)
        self.assertIn(b".pageinner{", css)
        self.assertIn(b"-moz-border-radius", css)
        status, _, _, newer = get(self.launcher.port, STYLESHEET,
                                  ["User-Agent: Mozilla/5.0 Gecko/20100101 Firefox/21.0"])
        self.assertEqual(len(newer), len(css))
        self.assertNotIn(b"-moz-", newer)
        status, _, _, again = get(self.launcher.port, STYLESHEET + "?v=2")
        self.assertEqual((status, again), (200, css))
        status, _, _, _ = get(self.launcher.port, "/sub" + STYLESHEET)
        self.assertEqual(status, 404)


if __name__ == "__main__":
    qvtest.main()
