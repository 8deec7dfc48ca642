// The generated client against docs/openrpc.json, and the schema-to-type mapping it relies on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { OUTPUTS, readDescription, render, schemaType } from "../scripts/generate.mjs";

test("the generated files are what docs/openrpc.json gives (run `npm run generate` after changing it)", () => {
  const fresh = render(readDescription());
  assert.equal(readFileSync(OUTPUTS.js, "utf8"), fresh.js, "src/methods.js is stale");
  assert.equal(readFileSync(OUTPUTS.dts, "utf8"), fresh.dts, "src/methods.d.ts is stale");
});

test("a method added to the description changes both generated files, so the check above catches it", () => {
  const description = readDescription();
  const before = render(description);
  description.methods.push({
    name: "dev_example",
    tags: [{ name: "dev" }],
    params: [{ name: "n", required: false, schema: { $ref: "#/components/schemas/U64" } }],
    result: { name: "slot", schema: { $ref: "#/components/schemas/U64" } },
  });
  const after = render(description);
  assert.notEqual(after.js, before.js);
  assert.notEqual(after.dts, before.dts);
  assert.match(after.js, /dev_example\(n\) \{\n\s+return call\("dev_example", \[n\]\);/);
  assert.match(after.js, /DEV_METHOD_NAMES = Object\.freeze\(\[.*"dev_example".*\]\)/);
  assert.match(after.dts, /dev_example\(n\?: U64\): Promise<U64>;/);
});

test("the generated client binds every method of the description to its name", async () => {
  const { bindMethods, METHOD_NAMES } = await import("../src/methods.js");
  const names = readDescription().methods.map((m) => m.name).sort();
  assert.deepEqual([...METHOD_NAMES], names);
  const calls = [];
  const methods = bindMethods(async (method, params) => calls.push([method, params]));
  for (const name of names) await methods[name]("a", "b");
  for (const [i, name] of names.entries()) {
    const arity = readDescription().methods.find((m) => m.name === name).params.length;
    assert.deepEqual(calls[i], [name, ["a", "b", undefined, undefined].slice(0, arity)], name);
  }
});

test("schemas map to the TypeScript types a caller can use", () => {
  const cases = [
    [{ $ref: "#/components/schemas/U64" }, "U64"],
    [{ type: "integer", minimum: 0, maximum: 18446744073709551615 }, "Int"],
    [{ type: "integer" }, "Int"],
    [{ type: "integer", minimum: 0, maximum: 255 }, "number"],
    [{ type: "number" }, "number"],
    [{ type: ["string", "null"] }, "string | null"],
    [{ const: "ok" }, '"ok"'],
    [{ enum: ["a", 1] }, '"a" | 1'],
    [{ allOf: [{ $ref: "#/components/schemas/Address" }], default: "" }, "Address"],
    [{ oneOf: [{ type: "null" }, { type: "array", items: { type: "string" } }] }, "null | string[]"],
    [{ type: "array", maxItems: 0 }, "[]"],
    [{ type: "array", minItems: 1, items: [{ type: "string" }, { type: ["string", "null"] }] }, "[string, (string | null)?]"],
    [{ type: "object", properties: { a: { type: "string" }, "b-c": { type: "boolean" } }, required: ["a"], additionalProperties: false },
      '{ a: string; "b-c"?: boolean; }'],
    [{ type: "object" }, "{ [key: string]: unknown; }"],
    [{ type: "object", additionalProperties: { type: "number" } }, "{ [key: string]: number; }"],
  ];
  for (const [schema, expected] of cases) assert.equal(schemaType(schema), expected, JSON.stringify(schema));
  assert.throws(() => schemaType({ $ref: "other.json#/x" }), /unsupported \$ref/);
});
