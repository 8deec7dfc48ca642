// Answers carry integers up to 2^64-1; a client that rounds them reports wrong balances.
import { test } from "node:test";
import assert from "node:assert/strict";
import { parseJson, stringifyJson } from "../src/index.js";

test("integers read exactly: safe ones as numbers, larger ones as bigints", () => {
  const cases = [
    ["0", 0],
    ["-7", -7],
    ["9007199254740991", 9007199254740991],
    ["9007199254740992", 9007199254740992n],
    ["1000000000000000000", 1000000000000000000n],
    ["18446744073709551615", 18446744073709551615n],
    ["-9223372036854775808", -9223372036854775808n],
    ["207000.0", 207000],
    ["4.75e-6", 4.75e-6],
    ["1e16", 1e16],
    ["0.5", 0.5],
  ];
  for (const [text, expected] of cases) assert.equal(parseJson(text), expected, text);
});

test("structures, strings and keys read as JSON.parse reads them", () => {
  const text = '{"a":[1,{"b":null}],"s":"q\\"\\\\\\u00e9\\n\\ud83d\\ude00","t":true,"f":false,"__proto__":{"x":1}, "e" : [ ] }';
  const value = parseJson(text);
  assert.deepEqual(value, JSON.parse(text));
  assert.equal(Object.getPrototypeOf(value), Object.prototype, "a __proto__ key is data, not a prototype");
  assert.deepEqual(Object.keys(value), ["a", "s", "t", "f", "__proto__", "e"]);
});

test("malformed answers are refused", () => {
  for (const text of ["", "{", "[1,]", "1 2", '"abc', '{"a" 1}', "01", "-", "nul", '{"a":1,}', "[1 2]"]) {
    assert.throws(() => parseJson(text), SyntaxError, JSON.stringify(text));
  }
});

test("bigints are written as JSON integers", () => {
  assert.equal(stringifyJson(["a", 18446744073709551615n, 5, null, undefined]), '["a",18446744073709551615,5,null,null]');
  assert.equal(stringifyJson({ k: 10n ** 18n, skip: undefined, nested: { d: 1.5 } }), '{"k":1000000000000000000,"nested":{"d":1.5}}');
});
