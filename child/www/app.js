// The demo page: introduces itself to the host, shows the system data the host sends back,
// logs every message that the host posts to the child (newest last) and tries out a few of
// the host's services.
//
// window.TessavinBundleDemo, the page's small API (the host's tests drive the page through
// it with runJavaScript; keep it stable):
//   sessionId       this page's session id; kept across reloads of the tab
//   call(method, parameters = {}, options = {})
//                   calls a host method and resolves with the data of its answer, or with
//                   null for a method that does not answer. Adds "sessionId" and a fresh "id"
//                   where the method needs them and the caller gave none. Rejects when the
//                   host is missing, the parameters lack a key the host needs, or no answer
//                   came within 10 s of the host having handled the call. For a method of the
//                   host application (a name without "internal_"), options.answer = true waits
//                   for a message of the same name; options.timeout (ms, 0 = no limit)
//                   replaces the 10 s.
//   request(...)    the host's own TessavinBundle.request, unchanged (bypasses the client)
//   currentToken()  resolves with an auth token for a request to the host
//   introduced      resolves once the host has handled the page's handshake
//   systemData      resolves with the first system data the host sent
//   messages()      the messages received so far, oldest first: [{name, data}, ...]
(() => {
  "use strict";

  const SessionKey = "tessavinbundle.sessionId";
  const LastEventKey = "tessavinbundle.lastEventId";
  const MaxEntries = 500;        // older log entries leave the page, so it stays light
  const MaxShownData = 4000;     // characters of a message's data shown in the log
  const HostPollMs = 250;        // a fallback only: the host injects its bridge before our scripts
  const HostPollTries = 20;
  const AnswerTimeoutMs = 10000; // counted from the moment the host has handled the call
  const TokenMarginS = 5;        // a token is renewed this long before the host stops taking it

  // The host's methods, how they answer and what they need. Names compare without case;
  // an answer carries the spelling below.
  const Methods = new Map([
    ["internal_windowChanged", { needs: ["value"] }],
    ["internal_settingRead", { answers: true, needs: ["name", "value"] }],
    ["internal_settingWrite", { needs: ["name", "value"] }],
    ["internal_quit", { needs: ["value"] }],
    ["internal_fileSelect", { answers: true, session: true, id: true }],
    ["internal_fileSaveDialog", { answers: true, session: true, id: true }],
    ["internal_fileSave", { answers: true, session: true, needs: ["data"] }],
    ["internal_folderSelect", { answers: true, session: true, id: true }],
    ["internal_messageDialog", { answers: true, session: true, id: true }],
    ["internal_windowMessage", { needs: ["value"] }],
    ["internal_directoryListing", { answers: true, needs: ["path"] }],
    ["internal_fileRead", { answers: true, needs: ["path"] }],
  ].map(([name, info]) => [name.toLowerCase(), { name, needs: [], ...info }]));

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

  // sessionStorage survives a reload of the page, so a reloaded page keeps its session
  // (the host addresses its messages to the id it was told first) and resumes its stream.
  const storage = {
    get(key) { try { return sessionStorage.getItem(key); } catch (e) { return null; } },
    set(key, value) { try { sessionStorage.setItem(key, value); } catch (e) { /* private mode */ } },
  };

  function randomHex(bytes) {
    const values = new Uint8Array(bytes);
    crypto.getRandomValues(values);
    return Array.from(values, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function newSessionId() {
    if (window.crypto && typeof crypto.randomUUID === "function")
      return crypto.randomUUID();
    return randomHex(16);
  }

  let sessionId = storage.get(SessionKey);
  if (!sessionId || !/^[A-Za-z0-9._~-]{1,128}$/.test(sessionId)) {
    sessionId = newSessionId();
    storage.set(SessionKey, sessionId);
  }
  $("sessionId").textContent = sessionId;

  // Call ids must not meet an answer to a call of an earlier load of this page.
  const callIdPrefix = randomHex(4);
  let callCount = 0;
  const newCallId = () => `${callIdPrefix}-${++callCount}`;

  function setState(id, text, kind) {
    const pill = $(id);
    pill.textContent = text;
    pill.className = "pill " + kind;
  }

  function deferred() {
    let resolve, reject;
    const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
    promise.catch(() => { /* reported where it is awaited */ });
    return { promise, resolve, reject };
  }

  const introduced = deferred();
  const firstSystemData = deferred();

  // --- System data -------------------------------------------------------------------

  function field(data, path) {
    return path.split(".").reduce((value, key) => (value == null ? undefined : value[key]), data);
  }

  function showSystemData(data) {
    firstSystemData.resolve(data);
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

  let logged = 0;
  const received = [];

  function clock() {
    return new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  // Long texts (a file's Base64) are cut before they are written out, not after: the log
  // must stay cheap for a message of a hundred megabytes.
  function shortened(key, value) {
    return typeof value === "string" && value.length > MaxShownData
      ? `${value.slice(0, MaxShownData)}… (${value.length.toLocaleString()} characters)`
      : value;
  }

  function dataText(data) {
    const text = JSON.stringify(data, shortened, 2) ?? "null";
    return text.length <= MaxShownData
      ? text
      : `${text.slice(0, MaxShownData)}\n… (${text.length.toLocaleString()} characters in all)`;
  }

  // kind: "message" and "system" for what the host sent, "outgoing" for the page's calls,
  // "error" for calls that failed.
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

    logged += 1;
    $("logCount").textContent = String(logged);
    $("logEmpty").hidden = true;
    if (follow)
      log.scrollTop = log.scrollHeight;
  }

  $("clearLog").addEventListener("click", () => {
    $("log").replaceChildren();
    logged = 0;
    $("logCount").textContent = "0";
    $("logEmpty").hidden = false;
  });

  // --- Calls waiting for their answer ------------------------------------------------

  const pending = [];

  function settle(entry) {
    const index = pending.indexOf(entry);
    if (index >= 0)
      pending.splice(index, 1);
    clearTimeout(entry.timer);
    entry.done = true;
  }

  // Finds the call an answer belongs to: by "id" when the answer carries one, an
  // "internal_settingRead" by the setting's "name", anything else by age (the host handles
  // calls in order). An earlier call that got no answer at all (a listing of a folder that
  // does not exist) must not take a later call's answer, so an answer that names a "path"
  // goes to the oldest call that asked for that path, if there is one.
  function matchAnswer(message) {
    const key = String(message.name).toLowerCase();
    const data = message.data;
    const calls = pending.filter((entry) => entry.key === key);
    if (calls.length === 0)
      return null;
    if (isObject(data) && data.id !== undefined)
      return calls.find((entry) => isObject(entry.params) && entry.params.id !== undefined &&
                                   String(entry.params.id) === String(data.id)) ?? null;
    if (key === "internal_settingread")
      return isObject(data)
        ? calls.find((entry) => String(entry.params.name) === String(data.name)) ?? null
        : null;
    if (isObject(data) && typeof data.path === "string")
      return calls.find((entry) => isObject(entry.params) && entry.params.path === data.path) ?? calls[0];
    return calls[0];
  }

  function onMessage(message) {
    if (!isObject(message) || typeof message.name !== "string")
      return;
    received.push({ name: message.name, data: message.data });
    if (received.length > MaxEntries)
      received.shift();
    appendEntry(message.name, message.data, "message");
    if (message.name.toLowerCase() === "barcode")
      showScan(message.data);
    const entry = matchAnswer(message);
    if (entry) {
      settle(entry);
      entry.resolve(message.data);
    }
  }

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
    source.addEventListener("message", handle(onMessage));
    source.addEventListener("open", () => setState("streamState", "Receiving", "ok"));
    source.addEventListener("error", () => setState("streamState", "Reconnecting...", "waiting"));
  }

  // --- The host ----------------------------------------------------------------------

  function hostBridge() {
    const bridge = window.TessavinBundle;
    return bridge && typeof bridge.request === "function" ? bridge : null;
  }

  // The page's requests go out one after another: each fetches its token just before it
  // leaves, so a token never grows stale behind a dialog the user is still answering.
  let sendChain = Promise.resolve();

  function enqueue(task) {
    const run = sendChain.then(task);
    sendChain = run.catch(() => {});
    return run;
  }

  let handshakeSent = false;

  function introduce() {
    const bridge = hostBridge();
    if (!bridge)
      return false;
    if (handshakeSent)
      return true;
    handshakeSent = true;
    setState("hostState", "Connecting to the host...", "waiting");
    enqueue(() => bridge.request("internal_sessionId", sessionId)).then(() => {
      setState("hostState", "Connected to the host", "ok");
      introduced.resolve();
    }, (error) => {
      setState("hostState", "No connection to the host", "error");
      introduced.reject(error instanceof Error ? error : new Error(String(error)));
    });
    return true;
  }

  // The page's own requests to the host carry an auth token that this child hands out to
  // its own page only.
  let token = null;
  let tokenExpires = 0;
  let tokenFetch = null;

  async function fetchToken() {
    const response = await fetch("/bundle/token", { cache: "no-store" });
    if (!response.ok)
      throw new Error(`no auth token (status ${response.status})`);
    const answer = await response.json();
    if (!isObject(answer) || typeof answer.token !== "string" || answer.token === "")
      throw new Error("no auth token (malformed answer)");
    const validFor = Number.isFinite(answer.validFor) ? answer.validFor : 0;
    token = answer.token;
    tokenExpires = Date.now() + Math.max(0, validFor - TokenMarginS) * 1000;
    return token;
  }

  function currentToken() {
    if (token && Date.now() < tokenExpires)
      return Promise.resolve(token);
    if (!tokenFetch)
      tokenFetch = fetchToken().finally(() => { tokenFetch = null; });
    return tokenFetch;
  }

  async function call(method, parameters = {}, options = {}) {
    if (typeof method !== "string" || method === "")
      throw new TypeError("call: the method name must be a non-empty text");
    const known = Methods.get(method.toLowerCase());
    const name = known ? known.name : method;
    if (known ? !isObject(parameters) : (parameters === null || typeof parameters !== "object"))
      throw new TypeError(`${name}: the parameters must be ${known ? "an object" : "an object or an array"}`);

    const params = isObject(parameters) ? { ...parameters } : parameters;
    if (known?.session && params.sessionId === undefined)
      params.sessionId = sessionId;
    if (known?.id && params.id === undefined)
      params.id = newCallId();
    for (const key of known?.needs ?? []) {
      if (params[key] === undefined)
        throw new TypeError(`${name}: the parameters need "${key}"`);
    }
    const body = JSON.stringify({ method, parameters: params });
    const answers = known ? Boolean(known.answers) : Boolean(options.answer);
    const timeout = Number.isFinite(options.timeout) && options.timeout >= 0 ? options.timeout : AnswerTimeoutMs;

    const bridge = hostBridge();
    if (!bridge)
      throw new Error("the host is not available");
    introduce();

    return new Promise((resolve, reject) => {
      const fail = (error) => {
        appendEntry(`✕ ${name}`, { error: error.message }, "error");
        reject(error);
      };
      const entry = { key: name.toLowerCase(), params, resolve, reject: fail, timer: 0, done: false };
      // Registered before the request leaves: the answer may arrive before the host's
      // promise resolves.
      if (answers)
        pending.push(entry);
      enqueue(async () => {
        const auth = await currentToken();
        appendEntry(`→ ${name}`, params, "outgoing");
        await bridge.request(auth, body);
      }).then(() => {
        if (!answers)
          resolve(null);
        else if (!entry.done && timeout > 0)
          entry.timer = setTimeout(() => {
            settle(entry);
            fail(new Error(`no answer from the host for ${name}`));
          }, timeout);
      }, (error) => {
        if (answers && entry.done)
          return;
        if (answers)
          settle(entry);
        fail(error instanceof Error ? error : new Error(String(error)));
      });
    });
  }

  function request(...args) {
    const bridge = hostBridge();
    return bridge ? Promise.resolve(bridge.request(...args)) : Promise.reject(new Error("the host is not available"));
  }

  window.TessavinBundleDemo = {
    sessionId,
    call,
    request,
    currentToken,
    introduced: introduced.promise,
    systemData: firstSystemData.promise,
    messages: () => received.map((message) => ({ ...message })),
  };

  // --- Services card -----------------------------------------------------------------

  function showResult(output, text, kind) {
    output.textContent = text;
    output.className = "result " + kind;
  }

  // Runs one service call for a control: shows that it waits, then the outcome.
  async function runService(output, busy, work) {
    showResult(output, "Waiting for the host…", "pending");
    for (const control of busy)
      control.disabled = true;
    try {
      showResult(output, await work(), "ok");
    } catch (error) {
      showResult(output, error.message, "error");
    } finally {
      for (const control of busy)
        control.disabled = false;
    }
  }

  const ButtonSets = {
    ok: { captions: ["OK"], parameters: {
      actionButton: { caption: "OK" },
      cancelButton: { visible: false },
      alternateButton: { visible: false },
    } },
    okCancel: { captions: ["OK", "Cancel"], parameters: {
      actionButton: { caption: "OK" },
      cancelButton: { caption: "Cancel", default: false, cancel: true },
      alternateButton: { visible: false },
    } },
    saveDiscardCancel: { captions: ["Save", "Cancel", "Don't Save"], parameters: {
      actionButton: { caption: "Save" },
      cancelButton: { caption: "Cancel", default: false, cancel: true },
      alternateButton: { caption: "Don't Save", default: false },
    } },
  };

  $("dialogForm").addEventListener("submit", (event) => {
    event.preventDefault();
    const set = ButtonSets[$("dialogButtons").value] ?? ButtonSets.ok;
    runService($("dialogResult"), [$("dialogShow")], async () => {
      const answer = await call("internal_messageDialog", {
        title: $("dialogTitle").value,
        message: $("dialogMessage").value,
        ...set.parameters,
      });
      const button = isObject(answer) ? answer.button : undefined;
      const caption = set.captions[button];
      return `Button ${button}` + (caption ? ` (${caption})` : "");
    });
  });

  function settingName() {
    const name = $("settingName").value.trim();
    if (name === "")
      throw new Error("Give the setting a name.");
    return name;
  }

  const settingButtons = [$("settingRead"), $("settingWrite")];

  $("settingRead").addEventListener("click", () => {
    runService($("settingResult"), settingButtons, async () => {
      const name = settingName();
      const answer = await call("internal_settingRead", { name, value: "" });
      return `${answer.name} = ${JSON.stringify(answer.value)}`;
    });
  });

  $("settingWrite").addEventListener("click", () => {
    runService($("settingResult"), settingButtons, async () => {
      const name = settingName();
      const value = $("settingValue").value;
      await call("internal_settingWrite", { name, value });
      return `Wrote ${name} = ${JSON.stringify(value)}`;
    });
  });

  $("unsavedChanges").addEventListener("change", (event) => {
    const box = event.target;
    const value = box.checked;
    runService($("windowResult"), [box], async () => {
      try {
        await call("internal_windowChanged", { value });
      } catch (error) {
        box.checked = !value;
        throw error;
      }
      return value ? "Marked as changed: closing asks first" : "Marked as saved";
    });
  });

  for (const button of document.querySelectorAll("[data-verb]")) {
    button.addEventListener("click", () => {
      const verb = button.dataset.verb;
      runService($("windowResult"), [], async () => {
        await call("internal_windowMessage", { value: verb });
        return `Sent "${verb}"`;
      });
    });
  }

  $("quitForm").addEventListener("submit", (event) => {
    event.preventDefault();
    runService($("windowResult"), [$("quitButton")], async () => {
      const text = $("exitCode").value.trim();
      const code = Number(text);
      if (text === "" || !Number.isInteger(code) || code < 0 || code > 255)
        throw new Error("The exit code is a whole number from 0 to 255.");
      await call("internal_quit", { value: code });
      return `Quitting with exit code ${code}…`;
    });
  });

  // --- Files card --------------------------------------------------------------------

  // File content crosses the bridge as Base64; the page's text is UTF-8.
  function textToBase64(text) {
    const bytes = new TextEncoder().encode(text);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  }

  function base64ToBytes(data) {
    const binary = atob(data); // line breaks are allowed
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++)
      bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function failure(answer, what) {
    if (!isObject(answer) || Object.keys(answer).length === 0)
      return new Error(`${what} failed`);
    const number = answer.errorNumber !== undefined ? ` (error ${answer.errorNumber})` : "";
    return new Error(`${answer.errorMessage || `${what} failed`}${number}`);
  }

  function byteCount(count) {
    if (count < 1024)
      return `${count} B`;
    const units = ["KB", "MB", "GB", "TB"];
    let value = count / 1024, unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
  }

  const fileButtons = [$("fileRead"), $("fileSave")];

  function filePath() {
    const path = $("filePath").value.trim();
    if (path === "")
      throw new Error("Give a path, such as {documents}/notes.txt.");
    return path;
  }

  $("fileRead").addEventListener("click", () => {
    runService($("fileResult"), fileButtons, async () => {
      const answer = await call("internal_fileRead", { path: filePath() });
      if (!isObject(answer) || answer.result !== true)
        throw failure(answer, "Reading");
      const bytes = base64ToBytes(answer.data);
      try {
        $("fileText").value = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
        return `Read ${byteCount(bytes.length)} from ${answer.actualPath}`;
      } catch (error) {
        return `${answer.actualPath} holds ${byteCount(bytes.length)} that are not UTF-8 text`;
      }
    });
  });

  $("fileSave").addEventListener("click", () => {
    runService($("fileResult"), fileButtons, async () => {
      const answer = await call("internal_fileSave", { path: filePath(), data: textToBase64($("fileText").value) });
      if (!isObject(answer) || answer.result !== true)
        throw failure(answer, "Saving");
      return `Saved to ${answer.actualPath}`;
    });
  });

  $("folderList").addEventListener("click", () => {
    const list = $("folderEntries");
    runService($("folderResult"), [$("folderList")], async () => {
      const path = $("folderPath").value.trim();
      if (path === "")
        throw new Error("Give a folder, such as {home}.");
      // A path that names no folder gets no answer at all: the wait ends with "no answer".
      const answer = await call("internal_directoryListing", { path }, { timeout: 5000 });
      if (!isObject(answer) || !Array.isArray(answer.children))
        throw failure(answer, "Listing");
      const entries = [...answer.children].sort((a, b) =>
        (b.isFolder - a.isFolder) || a.name.localeCompare(b.name));
      list.replaceChildren(...entries.map((entry) => {
        const item = document.createElement("li");
        item.className = entry.isFolder ? "folder" : "file";
        item.title = `${entry.type}, ${entry.owner}, modified ${new Date(entry.modificationDateTime).toLocaleString()}`;
        const name = document.createElement("span");
        name.className = "entry-name";
        name.textContent = entry.name;
        const size = document.createElement("span");
        size.className = "size";
        size.textContent = entry.isFolder ? "" : byteCount(entry.length);
        item.append(name, size);
        return item;
      }));
      const folders = entries.filter((entry) => entry.isFolder).length;
      return `${folders} folders, ${entries.length - folders} files`;
    });
  });

  const pickButtons = [$("pickFiles"), $("pickFolder"), $("saveAs")];

  $("pickFiles").addEventListener("click", () => {
    runService($("pickResult"), pickButtons, async () => {
      const answer = await call("internal_fileSelect", {
        title: "Choose files", actionButtonCaption: "Choose", allowMultipleSelections: $("pickMany").checked,
      });
      if (!answer.result)
        return "Cancelled";
      if (answer.paths.length === 1)
        $("filePath").value = answer.paths[0];
      return answer.paths.join(", ");
    });
  });

  $("pickFolder").addEventListener("click", () => {
    runService($("pickResult"), pickButtons, async () => {
      const answer = await call("internal_folderSelect", { title: "Choose a folder to list" });
      if (answer.path === undefined)
        return "Cancelled";
      $("folderPath").value = answer.path;
      return answer.path;
    });
  });

  $("saveAs").addEventListener("click", () => {
    runService($("pickResult"), pickButtons, async () => {
      const answer = await call("internal_fileSaveDialog", {
        title: "Save the text", suggestedFilename: "notes.txt", filter: "Text files (*.txt);;All files (*)",
        data: textToBase64($("fileText").value),
      });
      if (answer.path === undefined)
        return "Cancelled";
      if (answer.result !== true)
        throw failure(answer, "Saving");
      return `Saved to ${answer.path}`;
    });
  });

  // --- Scanner card ------------------------------------------------------------------

  // The host's "barcode" message: {"result": true, "value": text} for a code read, or
  // {"result": false} when the scan was cancelled or found nothing. Shown whenever one
  // arrives, also for a scan started before this page was last loaded.
  function showScan(data) {
    if (isObject(data) && data.result === true && typeof data.value === "string") {
      $("scanValue").textContent = data.value;
      showResult($("scanResult"), "Scanned", "ok");
    } else {
      showResult($("scanResult"), "No barcode: the scan was cancelled or found nothing", "error");
    }
  }

  $("scanButton").addEventListener("click", async () => {
    const button = $("scanButton");
    button.disabled = true;
    showResult($("scanResult"), "Scanning: finish in the scanning window…", "pending");
    try {
      // The answer comes once the user is done with the scanning window: no time limit.
      await call("barcode", {}, { answer: true, timeout: 0 });
    } catch (error) {
      showResult($("scanResult"), error.message, "error");
    } finally {
      button.disabled = false;
    }
  });

  // --- Start -------------------------------------------------------------------------

  subscribe();
  loadStoredSystemData();
  if (!introduce()) {
    let tries = 0;
    const timer = setInterval(() => {
      if (introduce()) {
        clearInterval(timer);
      } else if (++tries >= HostPollTries) {
        clearInterval(timer);
        setState("hostState", "No host: open this page in the app", "error");
        introduced.reject(new Error("the host is not available"));
      }
    }, HostPollMs);
  }
})();
