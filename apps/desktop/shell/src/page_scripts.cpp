/*
 * Produces the JavaScript source the shell injects, each script wrapped in a function that runs at
 * once. The global-API and drag-region scripts each embed a fresh copy of the call function, which
 * sends {command, args} as JSON over bridge_channel and turns the shell's answer into a resolved
 * or rejected promise. The console script posts to console_channel instead. Channel names, the
 * drag attribute and command names are spliced in from C++ constants.
 */
#include "page_scripts.hpp"

#include "access.hpp"
#include "bridge_protocol.hpp"
#include "shell/context.hpp"

namespace korvelund::shell {

namespace {

// Posts one call and turns the answer envelope back into a fulfilled or rejected promise.
// The function is a plain expression so each script can hold its own copy.
std::string call_function_source() {
    // postMessage's promise resolves with the shell's answer text. An answer with an own "error"
    // key rejects with that value, and any other answer returns its "ok" member. Undefined args
    // become null because JSON.stringify would drop an undefined key.
    return std::string(R"JS(async function (command, args) {
    const message = JSON.stringify({ command: command, args: args === undefined ? null : args });
    const answer = JSON.parse(await window.webkit.messageHandlers.)JS") +
           bridge_channel + R"JS(.postMessage(message));
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  })JS";
}

}  // namespace

std::string global_api_script() {
    // With writable and configurable false and both objects frozen, page code can neither replace
    // window.__KORVELUND__ nor swap out core.invoke. Because it is not enumerable, it stays out of
    // key listings.
    return "(() => {\n  const invoke = " + call_function_source() + R"JS(;
  Object.defineProperty(window, "__KORVELUND__", {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";
}

// Each wrapped console method sends first and then calls the saved original, so the page's console
// still prints. describe falls back to String when JSON.stringify throws (as on a cyclic object)
// or returns undefined (as for a function). send swallows its own errors, so logging never throws
// into the page.
std::string console_capture_script() {
    return std::string(R"JS((() => {
  const channel = window.webkit.messageHandlers.)JS") +
           console_channel + R"JS(;
  const describe = (value) => {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value);
    try {
      const text = JSON.stringify(value);
      if (text !== undefined) return text;
    } catch (_) {}
    return String(value);
  };
  const send = (level, values) => {
    try {
      channel.postMessage(JSON.stringify({ level: level, text: values.map(describe).join(" ") }));
    } catch (_) {}
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...values) {
      send(level, values);
      return original.apply(this, values);
    };
  }
  window.addEventListener("error", (event) => send("error", ["Uncaught " + describe(event.error ?? event.message)]));
  window.addEventListener("unhandledrejection", (event) => send("error", ["Unhandled rejection: " + describe(event.reason)]));
})();
)JS";
}

// event.detail is the click count: 2 toggles maximise, and any other count (1, or 3 and up) starts
// a drag. closest matches the target or any ancestor that carries the attribute.
std::string drag_region_script() {
    return "(() => {\n  const call = " + call_function_source() + R"JS(;
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest("[)JS" + drag_region_attribute + R"JS(]")) return;
    // The answer is left unhandled on purpose: a refused request shows on the console.
    call(event.detail === 2 ? ")JS" + std::string(toggle_maximize_command) + R"JS(" : ")JS" +
           std::string(start_dragging_command) + R"JS(", {});
  });
})();
)JS";
}

}  // namespace korvelund::shell
