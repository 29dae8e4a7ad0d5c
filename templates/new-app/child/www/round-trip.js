// The round trip that the project's test (tests/round_trip_test.*) waits for. Keep this file,
// and its <script> line in index.html, while you keep that test: it asks the window "greet"
// through the bridge and reports the answer to the child's POST /app/report, whose output the
// test reads. It shows nothing, so the rest of the page is yours to change.
import { call } from "./tessavinbundle-client.js";

async function roundTrip() {
  let result;
  try {
    result = await call("greet", { name: "round trip" }, { answer: true });
  } catch (error) {
    result = { error: String(error) };
  }
  const sent = await fetch("/app/report", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ roundTrip: result }),
  });
  if (!sent.ok)
    console.error(`round trip: the child answered POST /app/report with ${sent.status}`);
}

roundTrip().catch((error) => console.error(`round trip: ${error}`));
