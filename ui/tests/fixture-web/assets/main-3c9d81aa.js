// Exercises the shell from inside the page and reports each check on the page
// and as a console line "fixture: <name> ok|FAILED <detail>".
const bridge = window.__ORMAVEL__;

function report(name, ok, detail = "") {
  const item = document.createElement("li");
  item.className = ok ? "ok" : "failed";
  item.textContent = `${name}: ${detail}`;
  document.getElementById("checks").append(item);
  console.log(`fixture: ${name} ${ok ? "ok" : "FAILED"} ${detail}`);
}

async function refused(name, args) {
  try {
    await bridge.invoke(name, args);
    return "allowed";
  } catch (error) {
    return `refused (${error})`;
  }
}

report("inline-script", document.documentElement.dataset.inline === "ran", "hashed inline script ran");

// An inline script the build never saw has no hash in the policy.
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => violations.push(event.violatedDirective));
const unhashed = document.createElement("script");
unhashed.textContent = "window.unhashedRan = true;";
document.head.append(unhashed);
report("unhashed-script", window.unhashedRan !== true, "blocked");

const lazy = await import("./lazy-7b2e4c10.js");
report("dynamic-import", lazy.answer === 42, "loaded");

report("new-window", window.open("https://www.ormavel.example/") === null, "refused");

report("bridge", typeof bridge?.invoke === "function" && typeof bridge?.listen === "function", "present");

try {
  const version = await bridge.invoke("plugin:app|version");
  report("app-version", typeof version === "string" && version.length > 0, version);
} catch (error) {
  report("app-version", false, String(error));
}

try {
  const desktop = await bridge.invoke("plugin:path|resolve_directory", { directory: 18 });
  report("desktop-folder", typeof desktop === "string" && desktop.startsWith("/"), desktop);
} catch (error) {
  report("desktop-folder", false, String(error));
}
try {
  report("set-theme", (await bridge.invoke("plugin:window|set_theme", { label: "main", value: "light" })) === null, "light");
} catch (error) {
  report("set-theme", false, String(error));
}
const unknownFolder = await refused("plugin:path|resolve_directory", { directory: 7 });
report("refused unknown folder", unknownFolder.startsWith("refused"), unknownFolder);

for (const [name, args] of [
  ["plugin:shell|spawn", { program: "sh" }],
  ["plugin:window|set_title", { label: "main", value: "x" }],
  ["plugin:autostart|enable", {}],
  ["plugin:notification|notify", { title: "x" }],
  ["no_such_command", {}],
]) {
  const outcome = await refused(name, args);
  report(`refused ${name}`, outcome.startsWith("refused"), outcome);
}
const plainLink = await refused("plugin:shell|open", { path: "http://www.ormavel.example/" });
report("refused plain http link", plainLink.startsWith("refused"), plainLink);

try {
  const status = await bridge.invoke("get_status");
  report("get_status", typeof status === "object" && status !== null, JSON.stringify(status));
} catch (error) {
  report("get_status", false, String(error));
}

try {
  // A build without the release key offers no update, and the status is there all the same.
  const update = await bridge.invoke("get_update_status");
  report("get_update_status", typeof update === "object" && update !== null && update.available === false,
    JSON.stringify(update));
} catch (error) {
  report("get_update_status", false, String(error));
}

try {
  const answer = await bridge.invoke("set_shell_locale", { locale: "cs" });
  report("set_shell_locale", answer === null, "cs");
} catch (error) {
  report("set_shell_locale", false, String(error));
}

report("csp-violations", violations.includes("script-src") || violations.includes("script-src-elem"), violations.join(","));
console.log("fixture: done");
