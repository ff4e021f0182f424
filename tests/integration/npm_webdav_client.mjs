// Drives the npm `webdav` client for test_webdav_clients.py: the steps come
// as JSON on argv, the results go out as JSON on stdout, so that the checks
// stay in Python next to the server they look at.
import { AuthType, createClient } from "webdav";

const [url, user, password, stepsText] = process.argv.slice(2);
const client = createClient(url, { username: user, password: password, authType: AuthType.Digest });

async function run(step) {
  if (step.op === "list") {
    const entries = await client.getDirectoryContents(step.path, { deep: step.deep });
    return entries.map((e) => ({ name: e.filename, type: e.type, size: e.size }));
  }
  if (step.op === "put") {
    const data = Buffer.from(step.data, "base64");
    return await client.putFileContents(step.path, data, { overwrite: step.overwrite });
  }
  if (step.op === "get") {
    const data = await client.getFileContents(step.path);
    return Buffer.from(data).toString("base64");
  }
  throw new Error("unknown step " + step.op);
}

const results = [];
for (const step of JSON.parse(stepsText)) {
  try {
    results.push({ ok: true, value: await run(step) });
  } catch (e) {
    results.push({ ok: false, status: e.status || null, error: String(e.message || e) });
  }
}
process.stdout.write(JSON.stringify(results));
