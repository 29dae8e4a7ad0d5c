// The demo page: introduces itself to the host, shows the system data the host sends back
// and logs every message that the host posts to the child, newest last.
(() => {
  "use strict";

  const SessionKey = "tessavinbundle.sessionId";
  const LastEventKey = "tessavinbundle.lastEventId";
  const MaxEntries = 500;        // older log entries leave the page, so it stays light
  const MaxShownData = 4000;     // characters of a message's data shown in the log
  const HostPollMs = 250;        // the host injects its bridge after the page has loaded

  const $ = (id) => document.getElementById(id);

  // sessionStorage survives a reload of the page, so a reloaded page keeps its session
  // (the host addresses its messages to the id it was told first) and resumes its stream.
  const storage = {
    get(key) { try { return sessionStorage.getItem(key); } catch (e) { return null; } },
    set(key, value) { try { sessionStorage.setItem(key, value); } catch (e) { /* private mode */ } },
  };

  function newSessionId() {
    if (window.crypto && typeof crypto.randomUUID === "function")
      return crypto.randomUUID();
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  let sessionId = storage.get(SessionKey);
  if (!sessionId || !/^[A-Za-z0-9._~-]{1,128}$/.test(sessionId)) {
    sessionId = newSessionId();
    storage.set(SessionKey, sessionId);
  }
  $("sessionId").textContent = sessionId;

  function setState(id, text, kind) {
    const pill = $(id);
    pill.textContent = text;
    pill.className = "pill " + kind;
  }

  // --- System data -------------------------------------------------------------------

  function field(data, path) {
    return path.split(".").reduce((value, key) => (value == null ? undefined : value[key]), data);
  }

  function showSystemData(data) {
    const system = data.system || {};
    const values = {
      "cpuArch": `${system.cpu ?? "?"} / ${system.arch ?? "?"}`,
    };
    for (const cell of document.querySelectorAll("#systemTable [data-field]")) {
      const name = cell.dataset.field;
      const value = name in values ? values[name] : field(data, name);
      cell.textContent = value == null || value === "" ? "—" : String(value);
    }
    $("systemTable").hidden = false;
    $("systemEmpty").hidden = true;
  }

  async function loadStoredSystemData() {
    try {
      const response = await fetch(`/bundle/system/${encodeURIComponent(sessionId)}`, { cache: "no-store" });
      if (response.ok)
        showSystemData(await response.json());
    } catch (e) { /* the event stream brings it as well */ }
  }

  // --- Message log -------------------------------------------------------------------

  let received = 0;

  function clock() {
    return new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  function dataText(data) {
    const text = JSON.stringify(data, null, 2) ?? "null";
    return text.length <= MaxShownData
      ? text
      : `${text.slice(0, MaxShownData)}\n… (${text.length.toLocaleString()} characters in all)`;
  }

  function appendEntry(name, data, kind) {
    const log = $("log");
    const follow = log.scrollTop + log.clientHeight >= log.scrollHeight - 8;

    const item = document.createElement("li");
    item.className = kind;
    const head = document.createElement("div");
    head.className = "entry-head";
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = clock();
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name;
    head.append(time, label);
    const body = document.createElement("pre");
    body.textContent = dataText(data);
    item.append(head, body);
    log.append(item);
    while (log.children.length > MaxEntries)
      log.firstElementChild.remove();

    received += 1;
    $("logCount").textContent = String(received);
    $("logEmpty").hidden = true;
    if (follow)
      log.scrollTop = log.scrollHeight;
  }

  $("clearLog").addEventListener("click", () => {
    $("log").replaceChildren();
    received = 0;
    $("logCount").textContent = "0";
    $("logEmpty").hidden = false;
  });

  // --- Event stream ------------------------------------------------------------------

  function subscribe() {
    const after = storage.get(LastEventKey);
    // A reconnect of the EventSource itself sends "Last-Event-ID"; "after" covers a reload.
    const url = `/bundle/events/${encodeURIComponent(sessionId)}` + (after ? `?after=${encodeURIComponent(after)}` : "");
    const source = new EventSource(url);
    const handle = (handler) => (event) => {
      storage.set(LastEventKey, event.lastEventId);
      let payload;
      try {
        payload = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      handler(payload);
    };
    source.addEventListener("systemData", handle((data) => {
      showSystemData(data);
      appendEntry("system data", data, "system");
    }));
    source.addEventListener("message", handle((message) => appendEntry(String(message.name), message.data, "message")));
    source.addEventListener("open", () => setState("streamState", "Receiving", "ok"));
    source.addEventListener("error", () => setState("streamState", "Reconnecting...", "waiting"));
  }

  // --- The host ----------------------------------------------------------------------

  function hostBridge() {
    const bridge = window.TessavinBundle;
    return bridge && typeof bridge.request === "function" ? bridge : null;
  }

  let introduced = false;

  async function introduce() {
    const bridge = hostBridge();
    if (!bridge || introduced)
      return Boolean(bridge);
    introduced = true;
    setState("hostState", "Connecting to the host...", "waiting");
    try {
      await bridge.request("internal_sessionId", sessionId);
      setState("hostState", "Connected to the host", "ok");
    } catch (error) {
      setState("hostState", "The host refused the session", "error");
    }
    return true;
  }

  // The page's own requests to the host carry an auth token that this child hands out to
  // its own page only.
  let token = null;
  let tokenExpires = 0;

  async function currentToken() {
    if (token && Date.now() < tokenExpires)
      return token;
    const response = await fetch("/bundle/token", { cache: "no-store" });
    if (!response.ok)
      throw new Error(`no auth token (status ${response.status})`);
    const answer = await response.json();
    token = answer.token;
    // A few seconds of margin for the trip to the host.
    tokenExpires = Date.now() + Math.max(0, answer.validFor - 5) * 1000;
    return token;
  }

  // Calls a host method; its answer arrives later as a message named after the method.
  async function call(method, parameters = {}) {
    const bridge = hostBridge();
    if (!bridge)
      throw new Error("the host is not available");
    return bridge.request(await currentToken(), JSON.stringify({ method, parameters }));
  }

  window.TessavinBundleDemo = { sessionId, call, currentToken };

  subscribe();
  loadStoredSystemData();
  introduce().then((found) => {
    if (found)
      return;
    const timer = setInterval(() => {
      introduce().then((ready) => { if (ready) clearInterval(timer); });
    }, HostPollMs);
  });
})();
