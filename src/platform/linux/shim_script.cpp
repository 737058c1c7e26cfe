/*
 * Builds the script that gives an app page its bridge to the program. In the page, invoke and the
 * window operations go out as POST fetches: an empty successful answer becomes null, other
 * successful text is parsed as JSON, and a failed status rejects with the answer's text. Traffic
 * the other way enters through one deliver function, which picks handlers by the message's "k"
 * from maps and sets private to that page load. A handler that throws has its error rethrown from
 * a timer, so the handlers after it still run.
 */
#include "platform/linux/shim_script.hpp"

#include <string_view>

namespace kavra::platform::linux_shell {

namespace {

// Messages from the program arrive through __KAVRA_DELIVER__ as one of
//   {"k":"e","n":name,"p":payload}     an application event
//   {"k":"c","c":id,"m":message}       a channel message
//   {"k":"x","c":id}                   the program holds the channel no longer
//   {"k":"f","f":focused}              the window's focus changed
//   {"k":"d","d":{type,paths,x,y}}     a drag-and-drop step
// Window operations go to the bridge under the reserved "__window/" path.
constexpr std::string_view shim_body = R"JS(
  if (window.top !== window || location.origin !== "kavra-app://localhost" || window.__KAVRA__) return;
  const IPC = "kavra-ipc://localhost/";
  const NO_SHELL = "нет связи с приложением";
  const channels = new Map();
  const listeners = new Map();
  const focusListeners = new Set();
  const dropListeners = new Set();
  let nextChannel = 1;

  const isRaw = (a) => a instanceof ArrayBuffer || ArrayBuffer.isView(a) || (typeof Blob !== "undefined" && a instanceof Blob);

  async function post(path, body, headers) {
    let response;
    try {
      response = await fetch(IPC + path, { method: "POST", body, headers, cache: "no-store" });
    } catch (e) {
      throw NO_SHELL;
    }
    const text = await response.text();
    if (response.ok) return text === "" ? null : JSON.parse(text);
    throw text;
  }

  class Channel {
    constructor() {
      this.id = String(nextChannel++);
      this.onmessage = null;
      channels.set(this.id, this);
    }
    // Sent again, a channel let go of is kept again.
    toJSON() { channels.set(this.id, this); return { __channel: this.id }; }
  }

  function invoke(cmd, args, options) {
    const headers = {};
    if (options && options.headers) {
      for (const key of Object.keys(options.headers)) headers[key] = String(options.headers[key]);
    }
    let body;
    if (args !== undefined && args !== null && isRaw(args)) {
      body = args;
      headers["content-type"] = "application/octet-stream";
    } else {
      try {
        body = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      headers["content-type"] = "application/json";
    }
    return post(encodeURIComponent(cmd), body, headers);
  }

  function listen(name, cb) {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = (p) => cb(p);
    set.add(entry);
    return () => { set.delete(entry); };
  }

  const windowCall = (op, args) => post("__window/" + op, JSON.stringify(args || {}), { "content-type": "application/json" }).then(() => undefined);

  const win = Object.freeze({
    label: LABEL,
    setTheme: (theme) => windowCall("set_theme", { theme: theme === undefined ? null : theme }),
    setBadgeCount: (count) => windowCall("set_badge_count", { count: count === undefined ? null : count }),
    onFocusChanged: (cb) => { const entry = (f) => cb(f); focusListeners.add(entry); return () => { focusListeners.delete(entry); }; },
    startDragging: () => windowCall("start_dragging"),
    close: () => windowCall("close"),
    minimize: () => windowCall("minimize"),
    toggleMaximize: () => windowCall("toggle_maximize"),
    setFocus: () => windowCall("set_focus"),
  });

  function deliver(message) {
    if (!message) return;
    const safely = (fn, arg) => { try { fn(arg); } catch (e) { setTimeout(() => { throw e; }); } };
    if (message.k === "e") {
      const set = listeners.get(message.n);
      if (set) for (const cb of Array.from(set)) safely(cb, message.p);
    } else if (message.k === "c") {
      const channel = channels.get(message.c);
      if (channel && typeof channel.onmessage === "function") safely(channel.onmessage.bind(channel), message.m);
    } else if (message.k === "x") {
      // Nothing more comes on it: its handler, and whatever that holds, may be collected.
      channels.delete(message.c);
    } else if (message.k === "f") {
      for (const cb of Array.from(focusListeners)) safely(cb, message.f);
    } else if (message.k === "d") {
      for (const cb of Array.from(dropListeners)) safely(cb, message.d);
    }
  }

  Object.defineProperty(window, "__KAVRA_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__KAVRA__", {
    value: Object.freeze({
      invoke,
      Channel,
      listen,
      window: win,
      onDragDrop: (cb) => { const entry = (e) => cb(e); dropListeners.add(entry); return () => { dropListeners.delete(entry); }; },
      homeDir: () => Promise.resolve(HOME),
      convertFileSrc: (path) => "kavra-asset://localhost/" + encodeURIComponent(path),
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
)JS";

}  // namespace

// Joins three pieces in a fixed order: an opening that declares the two constants, the fixed body,
// and a closing that calls the function at once. Both arguments are pasted in as source text with
// no quoting added, so each must already be a complete JavaScript literal, quotes included. A
// label passed as "main" with its quotes gives const LABEL = "main"; while the bare word would be
// read as a variable name and could stop the script before the bridge is installed.
std::string shim_script(const std::string& label_literal, const std::string& home_literal)
{
    // The constants must come before the body: it reads LABEL while it builds the window object,
    // and a const read ahead of its declaration throws. HOME is read later, when homeDir is
    // called. The function around them keeps these names out of the page's globals, and it is also
    // what permits the bare return in the body's first line, which would be a syntax error at the
    // top level of a script.
    std::string script = "(function () {\n  const LABEL = " + label_literal + ";\n  const HOME = " + home_literal + ";\n";
    script += shim_body;
    // Ends the function opened above and runs it immediately, so both window properties exist as
    // soon as the script has run, unless the body's opening check returned early.
    script += "})();\n";
    return script;
}

}  // namespace kavra::platform::linux_shell
