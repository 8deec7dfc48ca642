export { startServer } from "./server.js";
export { connect, RpcError } from "./client.js";
export { subscribe } from "./subscribe.js";
export { METHOD_NAMES, DEV_METHOD_NAMES } from "./methods.js";
export { parse as parseJson, stringify as stringifyJson } from "./json.js";
