// The page: asks the window a question of the application's own through the bridge and
// shows the answer. The client matches the answer (a message of the same name that the
// window sends back through the child) to the call.
import { call } from "./tessavinbundle-client.js";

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
