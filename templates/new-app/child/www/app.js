// The page: asks the window a question of the application's own through the bridge and
// shows the answer. The client matches the answer (a message of the same name that the
// window sends back through the child) to the call.
import { call, readFile, saveFile } from "./tessavinbundle-client.js";

const answer = document.getElementById("answer");

// Tells the child how a call went (the child writes it to its output).
function report(result) {
  return fetch("/app/report", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(result),
  });
}

async function greet() {
  try {
    const data = await call("greet", { name: "__APP_NAME__ page" }, { answer: true });
    answer.textContent = data.greeting;
    await report({ greeting: data.greeting });
  } catch (error) {
    answer.textContent = String(error);
    await report({ error: String(error) });
  }
}

document.getElementById("greet").addEventListener("click", greet);
greet();

// Notes kept in the window's settings. Typing marks unsaved changes, so that closing the window
// asks first (APP_CLOSE_QUESTION in CMakeLists.txt); saving clears the mark.
const notes = document.getElementById("notes");
let unsaved = false;

async function loadNotes() {
  const { value } = await call("internal_settingRead", { name: "notes", value: "" });
  notes.value = value;
}

notes.addEventListener("input", () => {
  if (unsaved)
    return;
  unsaved = true;
  call("internal_windowChanged", { value: true });
});

document.getElementById("save").addEventListener("click", async () => {
  await call("internal_settingWrite", { name: "notes", value: notes.value });
  unsaved = false;
  await call("internal_windowChanged", { value: false });
});

loadNotes().catch((error) => report({ error: String(error) }));

// Files: the host's file channel moves the bytes between the page and the disk directly (no
// Base64, any size); the dialogs only choose the path.
const fileState = document.getElementById("fileState");

async function markUnsaved(value) {
  unsaved = value;
  await call("internal_windowChanged", { value });
}

document.getElementById("open").addEventListener("click", async () => {
  try {
    const chosen = await call("internal_fileSelect", { title: "Open notes", filter: "Text files (*.txt *.md);;All files (*)" });
    if (!chosen.result)
      return;
    notes.value = await (await readFile(chosen.paths[0])).text();
    fileState.textContent = `Opened ${chosen.paths[0]}`;
    await markUnsaved(true);
  } catch (error) {
    fileState.textContent = String(error);
  }
});

document.getElementById("export").addEventListener("click", async () => {
  try {
    // Without "data" the dialog only chooses: its answer has the path, or none when cancelled.
    const chosen = await call("internal_fileSaveDialog", { title: "Export notes", suggestedFilename: "notes.txt" });
    if (chosen.path === undefined)
      return;
    const saved = await saveFile(chosen.path, new Blob([notes.value]));
    fileState.textContent = `Exported ${saved.length} bytes to ${saved.actualPath}`;
  } catch (error) {
    fileState.textContent = String(error);
  }
});
