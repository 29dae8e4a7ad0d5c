// The demo page: introduces itself to the host, shows the system data the host sends back,
// logs every message that the host posts to the child (newest last) and tries out a few of
// the host's services. The bridge itself is the page client, tessavinbundle-client.js.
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
import { Client, encodeBase64, readFile, saveFile } from "./tessavinbundle-client.js";

const MaxEntries = 500;    // older log entries leave the page, so it stays light
const MaxShownData = 4000; // characters of a message's data shown in the log

const $ = (id) => document.getElementById(id);
const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// Kept under the names the page used before it had the client, so that a reload after an
// update keeps its session.
const client = new Client({ storagePrefix: "tessavinbundle." });
const sessionId = client.sessionId;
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

let logged = 0;
const received = [];

// Made once: a formatter made per call costs more than the rest of a log entry together.
const clockFormat = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// Long texts (a file's Base64) are cut before they are written out, not after: the log
// must stay cheap for a message of a hundred megabytes.
function shortened(key, value) {
  if (ArrayBuffer.isView(value))
    return `(${value.byteLength.toLocaleString()} bytes)`;
  return typeof value === "string" && value.length > MaxShownData
    ? `${value.slice(0, MaxShownData)}… (${value.length.toLocaleString()} characters)`
    : value;
}

// Whether shortened() could change anything in value (a value that converts itself is not
// looked into): without a replacer, the engine writes a listing of thousands of entries
// several times faster.
function hasLongText(value) {
  const pending = [value];
  const seen = new Set(); // a value that holds itself is left to JSON.stringify to refuse
  while (pending.length > 0) {
    const item = pending.pop();
    if (typeof item === "string") {
      if (item.length > MaxShownData)
        return true;
    } else if (item !== null && typeof item === "object") {
      if (typeof item.toJSON === "function" || seen.has(item) || ArrayBuffer.isView(item))
        return true;
      seen.add(item);
      for (const key in item)
        pending.push(item[key]);
    }
  }
  return false;
}

function dataText(data) {
  const text = JSON.stringify(data, hasLongText(data) ? shortened : null, 2) ?? "null";
  return text.length <= MaxShownData
    ? text
    : `${text.slice(0, MaxShownData)}\n… (${text.length.toLocaleString()} characters in all)`;
}

// The log follows its end (unless the user has scrolled up) once per frame: reading its
// geometry right after an entry was added would lay out the whole list inside every call.
let followPending = false;
let shownHeight = 0; // the log's scroll height when it last followed

function followLog() {
  followPending = false;
  const log = $("log");
  if (log.scrollTop + log.clientHeight >= shownHeight - 8)
    log.scrollTop = log.scrollHeight;
  shownHeight = log.scrollHeight;
}

// kind: "message" and "system" for what the host sent, "outgoing" for the page's calls,
// "error" for calls that failed. Entries are written in a task of their own, in order: a call
// and the answer it waits for are not held up by the log (a long answer's preview alone takes
// many milliseconds).
const waitingEntries = [];

function appendEntry(name, data, kind) {
  waitingEntries.push({ name, data, kind, at: new Date() });
  if (waitingEntries.length === 1)
    setTimeout(writeEntries, 0);
}

function writeEntries() {
  if (waitingEntries.length === 0)
    return; // the log was cleared meanwhile
  const log = $("log");
  for (const { name, data, kind, at } of waitingEntries.splice(0)) {
    const item = document.createElement("li");
    item.className = kind;
    const head = document.createElement("div");
    head.className = "entry-head";
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = clockFormat.format(at);
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name;
    head.append(time, label);
    const body = document.createElement("pre");
    try {
      body.textContent = dataText(data);
    } catch (error) {
      body.textContent = String(error);
    }
    item.append(head, body);
    log.append(item);
    logged += 1;
  }
  while (log.children.length > MaxEntries)
    log.firstElementChild.remove();

  $("logCount").textContent = String(logged);
  $("logEmpty").hidden = true;
  if (!followPending) {
    followPending = true;
    requestAnimationFrame(followLog);
  }
}

$("clearLog").addEventListener("click", () => {
  waitingEntries.length = 0;
  $("log").replaceChildren();
  shownHeight = 0;
  logged = 0;
  $("logCount").textContent = "0";
  $("logEmpty").hidden = false;
});

// --- The host ----------------------------------------------------------------------

client.on("*", (data, name) => {
  received.push({ name, data });
  if (received.length > MaxEntries)
    received.shift();
  appendEntry(name, data, "message");
  if (name.toLowerCase() === "barcode")
    showScan(data);
  if (name.toLowerCase() === "open")
    showOpened(data);
  if (name.toLowerCase() === "filesdropped")
    showDroppedPaths(data);
});
client.onSystemData((data) => {
  showSystemData(data);
  appendEntry("system data", data, "system");
});
client.source.addEventListener("open", () => setState("streamState", "Receiving", "ok"));
client.source.addEventListener("error", () => setState("streamState", "Reconnecting...", "waiting"));

setState("hostState", "Connecting to the host...", "waiting");
client.ready.then(
  () => setState("hostState", "Connected", "ok"),
  () => setState("hostState", "No host: open this page in the app", "error"));

// Every call shows in the log, and so does its failure.
async function call(method, parameters = {}, options = {}) {
  appendEntry(`→ ${method}`, parameters, "outgoing");
  try {
    return await client.call(method, parameters, options);
  } catch (error) {
    appendEntry(`✕ ${method}`, { error: error.message }, "error");
    throw error;
  }
}

window.TessavinBundleDemo = {
  sessionId,
  call,
  request: (...args) => client.request(...args),
  currentToken: () => client.token(),
  introduced: client.ready,
  systemData: client.systemData,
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

// Another window of the application with this page, which introduces itself on a session of
// its own (the client sees that the copy of this page's sessionStorage it starts with holds this
// page's id); this page stays as it is.
$("newWindow").addEventListener("click", () => {
  window.open(location.pathname);
  showResult($("windowResult"), "Asked for another window", "ok");
});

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

const fileButtons = [$("fileRead"), $("fileSave"), $("fileUpload")];

// The file channel's progress, shown while a transfer runs.
function showProgress({ loaded, total }) {
  const bar = $("fileProgress");
  bar.hidden = false;
  if (total)
    bar.value = loaded / total;
  else
    bar.removeAttribute("value");
}

// Runs a transfer through the file channel; its refusal reads as the Base64 services' does.
async function throughChannel(what, transfer) {
  $("fileProgress").value = 0;
  try {
    return await transfer();
  } catch (error) {
    throw error.errorMessage ? failure(error, what) : error;
  } finally {
    $("fileProgress").hidden = true;
  }
}

// The file's text in the text field, or a note of its size when it is no UTF-8 text.
function showFileText(bytes, actualPath) {
  try {
    $("fileText").value = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return `Read ${byteCount(bytes.length)} from ${actualPath}`;
  } catch (error) {
    return `${actualPath} holds ${byteCount(bytes.length)} that are not UTF-8 text`;
  }
}

function filePath() {
  const path = $("filePath").value.trim();
  if (path === "")
    throw new Error("Give a path, such as {documents}/notes.txt.");
  return path;
}

$("fileRead").addEventListener("click", () => {
  runService($("fileResult"), fileButtons, async () => {
    if ($("fileChannel").checked) {
      return throughChannel("Reading", async () => {
        const response = await readFile(filePath(), { onProgress: showProgress });
        const bytes = new Uint8Array(await response.arrayBuffer());
        return showFileText(bytes, decodeURIComponent(response.headers.get("X-TessavinBundle-Actual-Path")));
      });
    }
    const answer = await call("internal_fileRead", { path: filePath() }, { bytes: true });
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "Reading");
    return showFileText(answer.data, answer.actualPath);
  });
});

$("fileSave").addEventListener("click", () => {
  runService($("fileResult"), fileButtons, async () => {
    if ($("fileChannel").checked) {
      return throughChannel("Saving", async () => {
        const data = new TextEncoder().encode($("fileText").value);
        const answer = await saveFile(filePath(), data, { onProgress: showProgress });
        return `Saved to ${answer.actualPath}`;
      });
    }
    const answer = await call("internal_fileSave", { path: filePath(), data: encodeBase64($("fileText").value) });
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "Saving");
    return `Saved to ${answer.actualPath}`;
  });
});

// A file the user picked, of any size, saved to the path through the file channel in pieces.
$("fileUpload").addEventListener("change", () => {
  const picked = $("fileUpload").files[0];
  if (!picked)
    return;
  runService($("fileResult"), fileButtons, () => throughChannel("Saving", async () => {
    const answer = await saveFile(filePath(), picked, { onProgress: showProgress });
    $("fileUpload").value = "";
    return `Saved ${byteCount(answer.length)} to ${answer.actualPath}`;
  }));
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
      data: encodeBase64($("fileText").value),
    });
    if (answer.path === undefined)
      return "Cancelled";
    if (answer.result !== true)
      throw failure(answer, "Saving");
    return `Saved to ${answer.path}`;
  });
});

// A web application's "Export": a file made in the page, handed over as a download. The window
// asks where to save it (or saves it into Downloads, as the application chooses).
$("exportDownload").addEventListener("click", () => {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([$("fileText").value], { type: "text/plain" }));
  link.download = "tessavinbundle-export.txt";
  link.click();
  // The address lives until the download has surely read it.
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  showResult($("pickResult"), "Exported as a download", "ok");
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

// --- Opened card -------------------------------------------------------------------

// The host's "open" message: {"items": [...]}, links of the app's own scheme and paths of files
// a start of the app was given, in order. Every item is listed, newest last.
function showOpened(data) {
  if (!isObject(data) || !Array.isArray(data.items))
    return;
  for (const item of data.items) {
    if (typeof item !== "string")
      continue;
    const entry = document.createElement("li");
    entry.textContent = item;
    $("openedItems").append(entry);
  }
  $("openedEmpty").hidden = $("openedItems").childElementCount > 0;
}

// --- Desktop card ------------------------------------------------------------------

// A desktop notification: the page asks once, the host grants its own site. A click on it brings
// the window forward and arrives here as the notification's click.
$("notifyForm").addEventListener("submit", (event) => {
  event.preventDefault();
  runService($("notifyResult"), [$("notifyShow")], async () => {
    if (!("Notification" in window))
      throw new Error("This engine has no notifications.");
    const permission = await Notification.requestPermission();
    if (permission !== "granted")
      throw new Error(`Notifications are ${permission} here.`);
    const notice = new Notification($("notifyTitle").value, { body: $("notifyBody").value, tag: "demo" });
    notice.addEventListener("click", () => showResult($("notifyResult"), "Clicked: the window came forward", "ok"));
    notice.addEventListener("close", () => {
      if ($("notifyResult").textContent.startsWith("Shown"))
        showResult($("notifyResult"), "Closed", "ok");
    });
    return "Shown on the desktop";
  });
});

// window.print() opens the system's print dialog; the PDF goes where a save would go.
$("printPage").addEventListener("click", () => window.print());

$("savePdf").addEventListener("click", () => {
  runService($("printResult"), [$("savePdf")], async () => {
    const path = $("pdfPath").value.trim();
    if (path === "")
      throw new Error("Give a path, such as {documents}/page.pdf.");
    const answer = await call("internal_printToPdf", { path, landscape: $("pdfLandscape").checked }, { timeout: 60000 });
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "Printing");
    return `Saved the page to ${answer.actualPath}`;
  });
});

// The camera: the window asks the user once, and remembers the answer.
let cameraStream = null;

$("cameraUse").addEventListener("click", () => {
  runService($("cameraResult"), [$("cameraUse")], async () => {
    const view = $("cameraView");
    if (cameraStream) {
      cameraStream.getTracks().forEach((track) => track.stop());
      cameraStream = null;
      view.hidden = true;
      $("cameraUse").textContent = "Use camera";
      return "Camera off";
    }
    try {
      cameraStream = await navigator.mediaDevices.getUserMedia({ video: true });
    } catch (error) {
      throw new Error(error.name === "NotAllowedError" ? "The camera was not allowed" : `No camera: ${error.name}`);
    }
    view.srcObject = cameraStream;
    view.hidden = false;
    await view.play().catch(() => {});
    $("cameraUse").textContent = "Stop camera";
    return "Camera on";
  });
});

// The next use of the camera (or microphone, or screen) asks the user again.
$("cameraForget").addEventListener("click", () => {
  runService($("cameraResult"), [$("cameraForget")], async () => {
    await call("internal_mediaPermissionReset");
    return "The answer is forgotten: the next use asks again";
  });
});

// Secrets go to the desktop's keyring and nowhere else; the keyring may first ask to be unlocked.
const secretWait = { timeout: 70000 };
const secretControls = () => [$("secretStore"), $("secretRead"), $("secretDelete")];

function secretName() {
  const name = $("secretName").value;
  if (name === "")
    throw new Error("Give the secret a name.");
  return name;
}

// Asked for, not at load: asking may start the desktop's keyring.
$("secretStatusCheck").addEventListener("click", () => {
  runService($("secretStatus"), [$("secretStatusCheck")], async () => {
    const answer = await call("internal_secretStatus", {}, secretWait);
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "The keyring");
    return `${answer.store}, keyring "${answer.collection}"${answer.locked ? " (locked)" : ""}`;
  });
});

$("secretForm").addEventListener("submit", (event) => {
  event.preventDefault();
  runService($("secretResult"), secretControls(), async () => {
    const answer = await call("internal_secretStore", { name: secretName(), value: $("secretValue").value },
                              secretWait);
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "Storing the secret");
    $("secretValue").value = "";
    return `Stored "${answer.name}" in the keyring`;
  });
});

$("secretRead").addEventListener("click", () => {
  runService($("secretResult"), secretControls(), async () => {
    const answer = await call("internal_secretRead", { name: secretName() }, secretWait);
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "Reading the secret");
    if (!answer.found)
      return `No secret named "${answer.name}"`;
    $("secretValue").value = answer.value;
    return `Read "${answer.name}" (${answer.value.length} characters) into the field`;
  });
});

$("secretDelete").addEventListener("click", () => {
  runService($("secretResult"), secretControls(), async () => {
    const answer = await call("internal_secretDelete", { name: secretName() }, secretWait);
    if (!isObject(answer) || answer.result !== true)
      throw failure(answer, "Deleting the secret");
    return answer.deleted ? `Deleted "${answer.name}"` : `There was no secret named "${answer.name}"`;
  });
});

$("clipCopy").addEventListener("click", () => {
  runService($("desktopResult"), [$("clipCopy"), $("clipPaste")], async () => {
    await navigator.clipboard.writeText($("clipText").value);
    return "Copied to the clipboard";
  });
});

$("clipPaste").addEventListener("click", () => {
  runService($("desktopResult"), [$("clipCopy"), $("clipPaste")], async () => {
    const text = await navigator.clipboard.readText();
    $("clipText").value = text;
    return `Pasted ${text.length} characters`;
  });
});

// The page over the whole screen, as in a browser; Escape gives the window back its place and size.
$("fullScreen").addEventListener("click", () => {
  runService($("desktopResult"), [], async () => {
    if (document.fullscreenElement) {
      await document.exitFullscreen();
      return "Back in the window";
    }
    await document.documentElement.requestFullscreen();
    return "Full screen: Escape leaves it";
  });
});
document.addEventListener("fullscreenchange", () => {
  $("fullScreen").textContent = document.fullscreenElement ? "Leave full screen" : "Full screen";
});

// Whether the app starts at login: read when the page is connected, set by the box.
async function startAtLogin(parameters) {
  const answer = await call("internal_startAtLogin", parameters);
  if (!isObject(answer))
    throw new Error("No answer about starting at login");
  $("startAtLogin").checked = answer.enabled === true;
  if (answer.result !== true)
    throw failure(answer, "Start at login");
  return answer.enabled ? "Starts at login" : "Does not start at login";
}

$("startAtLogin").addEventListener("change", (event) => {
  const enabled = event.target.checked;
  runService($("desktopResult"), [event.target], () => startAtLogin({ enabled }));
});

client.ready.then(() => runService($("desktopResult"), [$("startAtLogin")], () => startAtLogin({})), () => {});

// The page's own drop: the web gives it the files without their places.
const dropZone = $("dropZone");
dropZone.addEventListener("dragover", (event) => {
  event.preventDefault();
  dropZone.classList.add("over");
});
dropZone.addEventListener("dragleave", () => dropZone.classList.remove("over"));
dropZone.addEventListener("drop", (event) => {
  event.preventDefault();
  dropZone.classList.remove("over");
  for (const file of event.dataTransfer.files)
    addDropped(`${file.name} (${byteCount(file.size)})`, "file");
});

function addDropped(text, kind) {
  const entry = document.createElement("li");
  entry.className = kind;
  entry.textContent = text;
  $("droppedItems").append(entry);
  $("dropHint").hidden = true;
}

// The host's "filesDropped" message: {"paths": [...]}, the full paths of the same drop.
function showDroppedPaths(data) {
  if (!isObject(data) || !Array.isArray(data.paths))
    return;
  for (const path of data.paths)
    if (typeof path === "string")
      addDropped(path, "path");
}

// --- Start -------------------------------------------------------------------------

loadStoredSystemData();
