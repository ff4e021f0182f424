// The page side of live reload: the script served from memory, written for
// old phone browsers too (no arrow functions, no URL objects), and the tag
// that pulls it into pages.
#include "reload/reload_script.h"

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
//
// A browser keeps six connections to a server; a stream for every page and
// frame would take them all and leave the next page waiting for ever. So a
// frame hands its events to its top window's hub (same origin), and the tabs
// of one origin share one stream: the tab that holds a lock keeps it open
// and passes every event on over a BroadcastChannel; when that tab goes, the
// next one in the lock's queue opens it. Browsers without the two (or pages
// outside a secure context, where locks are missing) keep a stream per page.
//
// Media are let go of before a reload and when the page is left: a browser
// that reuses the media of the page being left would show the old file.
const char reload_script_text[] = R"js((function () {
  "use strict";
  if (window.qorvextestingserverReload || !window.EventSource || !window.JSON) return;
  window.qorvextestingserverReload = true;
  var markName = "qorvextestingserver-reload";
  var markLife = 10000;
  var streamName = "qorvextestingserver-events";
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
  function releaseMedia() {
    var media = document.querySelectorAll("video, audio");
    for (var i = 0; i < media.length; i++) {
      try {
        var sources = media[i].getElementsByTagName("source");
        media[i].pause();
        media[i].removeAttribute("src");
        for (var j = 0; j < sources.length; j++) sources[j].removeAttribute("src");
        media[i].load();
      } catch (e) {}
    }
  }
  function reload(said) {
    try {
      sessionStorage.setItem(markName, JSON.stringify(
          {instance: instance, generation: said.generation, time: Date.now()}));
    } catch (e) {}
    releaseMedia();
    // The frames of a window that reloads go with it: none reloads itself.
    if (window.qorvextestingserverHub) window.qorvextestingserverHub.leaving = true;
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

  // What this page does with each event, wherever the event came from.
  function deliver(type, said) {
    if (type === "hello") {
      var mark = takeMark();
      instance = said.instance;
      if (mark && mark.instance === said.instance && mark.generation < said.generation &&
          Date.now() - mark.time < markLife) reload(said);
      return;
    }
    var folder = listedFolder();
    if (folder !== null) {
      if (said.all || touches(said.paths, folder)) reload(said);
    } else if (said.css) {
      swapSheets(said.paths, said.generation);
    } else {
      reload(said);
    }
  }

  // The events of one window and its frames. `latest` is the newest hello,
  // its generation kept up by the changes since, for a page that joins late.
  function makeHub() {
    var listeners = [];
    var hub = {readyState: 0, latest: null};
    hub.add = function (listener) {
      listeners.push(listener);
      if (hub.latest) listener("hello", hub.latest);
    };
    hub.remove = function (listener) {
      var i = listeners.indexOf(listener);
      if (i >= 0) listeners.splice(i, 1);
    };
    hub.emit = function (type, said) {
      hub.readyState = 1;
      if (type === "hello") hub.latest = said;
      else if (hub.latest && said.generation > hub.latest.generation)
        hub.latest = {instance: hub.latest.instance, generation: said.generation};
      var now = listeners.slice();
      for (var i = 0; i < now.length && !hub.leaving; i++) {
        try { now[i](type, said); } catch (e) { hub.remove(now[i]); }
      }
    };
    return hub;
  }
  function openStream(hub, passOn) {
    var source = new EventSource("/qorvextestingserver-events");
    source.onerror = function () { hub.readyState = source.readyState; };
    function take(type) {
      source.addEventListener(type, function (event) {
        var said = JSON.parse(event.data);
        if (passOn) passOn(type, said);
        hub.emit(type, said);
      });
    }
    take("hello");
    take("change");
  }
  function shareAcrossTabs(hub) {
    if (!window.BroadcastChannel || !navigator.locks || !navigator.locks.request) return false;
    var channel = new BroadcastChannel(streamName), leading = false;
    channel.onmessage = function (event) {
      var message = event.data || {};
      if (message.ask) {
        if (leading && hub.latest) channel.postMessage({type: "hello", said: hub.latest});
      } else if (!leading && message.type) {
        hub.emit(message.type, message.said);
      }
    };
    navigator.locks.request(streamName, function () {
      leading = true;
      openStream(hub, function (type, said) { channel.postMessage({type: type, said: said}); });
      return new Promise(function () {});
    });
    channel.postMessage({ask: true});
    return true;
  }
  // The top window's hub when it is of this origin; false while its script
  // has not run yet; null when there is none to join.
  function topHub() {
    try {
      if (window.top === window) return null;
      return window.top.qorvextestingserverHub || false;
    } catch (e) { return null; }
  }

  window.addEventListener("pagehide", releaseMedia);
  var tries = 0;
  (function start() {
    var hub = topHub();
    if (hub === false && tries++ < 50) return setTimeout(start, 100);
    if (hub) {
      window.addEventListener("pagehide", function () { hub.remove(deliver); });
    } else {
      hub = makeHub();
      window.qorvextestingserverHub = hub;
      if (!shareAcrossTabs(hub)) openStream(hub, null);
    }
    // The hub stands for "already running", which a test can ask.
    window.qorvextestingserverReload = hub;
    hub.add(deliver);
  })();
})();
)js";
const size_t reload_script_length = sizeof reload_script_text - 1;
