import { spawn } from "node:child_process";
import http from "node:http";

const STARTED = /starting on (\S+):(\d+)/;

function has(args, option) {
  return args.some((a) => a === option || a.startsWith(`${option}=`));
}

function healthy(url) {
  return new Promise((resolve) => {
    const request = http.get(new URL("/health", url), { agent: false }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode === 200));
    });
    request.on("error", () => resolve(false));
  });
}

/**
 * Starts quiven-rpc-server (`binary`, else $QUIVEN_SERVER, else the one on PATH) on a free
 * port of 127.0.0.1 with `args` added, and resolves once /health answers. Rejects with the
 * server's standard error when it exits first or does not come up within `timeout` ms.
 */
export function startServer({ args = [], binary, env, timeout = 10000 } = {}) {
  const program = binary ?? process.env.QUIVEN_SERVER ?? "quiven-rpc-server";
  const argv = [...args];
  if (!has(argv, "--port")) argv.push("--port", "0");
  if (!has(argv, "--bind")) argv.push("--bind", "127.0.0.1");
  const child = spawn(program, argv, {
    env: { ...process.env, ...env, NO_COLOR: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });

  let stderr = "";
  let stdout = "";
  let exited = null;
  const exit = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });
  child.stderr.on("data", (chunk) => { stderr += chunk; });

  const stop = async () => {
    if (!exited) child.kill("SIGTERM");
    return exit;
  };

  return new Promise((resolve, reject) => {
    let settled = false;
    const failed = (why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill("SIGKILL");
      reject(new Error(`${program} ${argv.join(" ")}: ${why}${stderr ? `\n${stderr.trimEnd()}` : ""}`));
    };
    const timer = setTimeout(() => failed(`not serving /health after ${timeout} ms`), timeout);
    child.on("error", (error) => failed(error.message));
    child.on("exit", (code, signal) => {
      // Let the last of standard error arrive before it goes into the message.
      child.stderr.once("close", () => failed(`exited with ${signal ?? `status ${code}`} before serving`));
      if (child.stderr.closed) failed(`exited with ${signal ?? `status ${code}`} before serving`);
    });

    // Standard output carries the banner and then the log; it is kept drained for the whole
    // run so that the server never blocks on a full pipe.
    child.stdout.on("data", async (chunk) => {
      if (settled || stdout === null) return;
      stdout += chunk;
      const match = STARTED.exec(stdout);
      if (!match) return;
      stdout = null;
      const host = match[1];
      const port = Number(match[2]);
      const hostPart = host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
      const url = `http://${hostPart}:${port}/`;
      while (!settled && !exited) {
        if (await healthy(url)) {
          settled = true;
          clearTimeout(timer);
          resolve({ url, wsUrl: `ws://${hostPart}:${port}/ws`, port, process: child, stop, stderr: () => stderr });
          return;
        }
        await new Promise((r) => setTimeout(r, 20));
      }
    });
  });
}
