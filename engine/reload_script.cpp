// The page side of live reload: the script served from memory, written for
// old phone browsers too (no arrow functions, no URL objects), and the
// place in a page where its tag is put.
#include "reload_script.h"

#include <string.h>

#include "platform.h"
#include "text.h"

#define QV_RELOAD_SCRIPT_PATH "/qorvextestingserver-reload.js"
const char reload_script_uri[] = QV_RELOAD_SCRIPT_PATH;
const char reload_events_uri[] = "/qorvextestingserver-events";

const char reload_script_tag[] = "<script src=\"" QV_RELOAD_SCRIPT_PATH "\"></script>";
const size_t reload_script_tag_length = sizeof reload_script_tag - 1;

// The page listens to the event stream. A burst of stylesheet changes swaps
// the page's matching sheets (every sheet of the page's own server when none
// matches, for sheets pulled in by @import) with a query that no cache
// holds; anything else reloads the page. A folder listing reloads only for
// changes inside its folder, stylesheets included. A page that reloads
// leaves a mark in sessionStorage with the burst it reloaded for; the next
// page's first event tells whether another burst came in between, while no
// stream was open, and then reloads once more.
const char reload_script_text[] = R"js((function () {
  "use strict";
  if (window.qorvextestingserverReload || !window.EventSource || !window.JSON) return;
  window.qorvextestingserverReload = true;
  var markName = "qorvextestingserver-reload";
  var markLife = 10000;
  var parser = document.createElement("a");
  var instance = null;

  function pathOf(url) {
    parser.href = url;
    var path = parser.pathname.charAt(0) === "/" ? parser.pathname : "/" + parser.pathname;
    try { return decodeURIComponent(path); } catch (e) { return path; }
  }
  function isOwn(url) {
    parser.href = url;
    return parser.protocol === location.protocol && parser.host === location.host;
  }
  function reload(said) {
    try {
      sessionStorage.setItem(markName, JSON.stringify(
          {instance: instance, generation: said.generation, time: Date.now()}));
    } catch (e) {}
    location.reload();
  }
  function takeMark() {
    try {
      var text = sessionStorage.getItem(markName);
      sessionStorage.removeItem(markName);
      return text ? JSON.parse(text) : null;
    } catch (e) { return null; }
  }
  function listedFolder() {
    var sheet = document.querySelector('link[href="/qorvextestingserver.css"]');
    return sheet && document.querySelector("table.listing") ? pathOf(location.href) : null;
  }
  function touches(paths, folder) {
    for (var i = 0; i < paths.length; i++) {
      if ((paths[i] + "/").indexOf(folder) === 0) return true;
    }
    return false;
  }
  function withFreshQuery(url, generation) {
    var cut = url.indexOf("#");
    var hash = cut >= 0 ? url.slice(cut) : "";
    var rest = cut >= 0 ? url.slice(0, cut) : url;
    var q = rest.indexOf("?");
    var kept = q >= 0 ? rest.slice(q + 1).split("&") : [];
    var parts = [];
    for (var i = 0; i < kept.length; i++) {
      if (kept[i] && kept[i].indexOf(markName + "=") !== 0) parts.push(kept[i]);
    }
    parts.push(markName + "=" + generation);
    return (q >= 0 ? rest.slice(0, q) : rest) + "?" + parts.join("&") + hash;
  }
  function swap(link, generation) {
    var fresh = link.cloneNode(false);
    fresh.href = withFreshQuery(link.href, generation);
    link.qorvextestingserverReplaced = true;
    function done() { if (link.parentNode) link.parentNode.removeChild(link); }
    fresh.addEventListener("load", done);
    fresh.addEventListener("error", done);
    link.parentNode.insertBefore(fresh, link.nextSibling);
  }
  function swapSheets(paths, generation) {
    var links = document.getElementsByTagName("link"), own = [], matching = [];
    for (var i = 0; i < links.length; i++) {
      var link = links[i];
      if (link.qorvextestingserverReplaced || !/(^|\s)stylesheet(\s|$)/i.test(link.rel || "") ||
          !link.href || !isOwn(link.href)) continue;
      own.push(link);
      if (paths.indexOf(pathOf(link.href)) >= 0) matching.push(link);
    }
    var chosen = matching.length ? matching : own;
    for (var j = 0; j < chosen.length; j++) swap(chosen[j], generation);
  }

  var source = new EventSource("/qorvextestingserver-events");
  // The stream itself stands for "already running", which a test can ask.
  window.qorvextestingserverReload = source;
  source.addEventListener("hello", function (event) {
    var said = JSON.parse(event.data), mark = takeMark();
    instance = said.instance;
    if (mark && mark.instance === said.instance && mark.generation < said.generation &&
        Date.now() - mark.time < markLife) reload(said);
  });
  source.addEventListener("change", function (event) {
    var said = JSON.parse(event.data), folder = listedFolder();
    if (folder !== null) {
      if (said.all || touches(said.paths, folder)) reload(said);
    } else if (said.css) {
      swapSheets(said.paths, said.generation);
    } else {
      reload(said);
    }
  });
})();
)js";
const size_t reload_script_length = sizeof reload_script_text - 1;

namespace {

const char body_end[] = "</body";
const size_t body_end_length = sizeof body_end - 1;
// "</body" and the byte that must follow it.
const size_t match_length = body_end_length + 1;
enum { SCAN_BLOCK = 8192 };

int ends_tag_name(char c) {
    return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

int matches_at(const char *p) {
    return ascii_ncasecmp(p, body_end, body_end_length) == 0 && ends_tag_name(p[body_end_length]);
}

// The last match that starts before `limit` and lies wholly in the bytes;
// -1 when there is none.
long long last_match(const char *bytes, size_t length, size_t limit) {
    if (length < match_length || limit == 0) return -1;
    size_t start = length - match_length;
    if (start >= limit) start = limit - 1;
    for (size_t p = start + 1; p-- > 0;) {
        if (bytes[p] == '<' && matches_at(bytes + p)) return (long long)p;
    }
    return -1;
}

}  // namespace

size_t script_insertion_offset(const char *bytes, size_t length) {
    long long at = last_match(bytes, length, length);
    return at < 0 ? length : (size_t)at;
}

int64_t file_script_insertion_offset(qv_file *file, int64_t size) {
    // Each block reaches a few bytes into the one after it, so a tag that
    // straddles two blocks is still seen whole.
    char block[SCAN_BLOCK + match_length];
    int64_t cursor = size;
    while (cursor > 0) {
        int64_t low = cursor > SCAN_BLOCK ? cursor - SCAN_BLOCK : 0;
        int64_t high = cursor + (int64_t)match_length - 1;
        if (high > size) high = size;
        size_t want = (size_t)(high - low);
        if (platform_read_file(file, low, block, (long)want) != (long)want) return size;
        long long at = last_match(block, want, (size_t)(cursor - low));
        if (at >= 0) return low + at;
        cursor = low;
    }
    return size;
}
