// JSON with exact integers. Balances and supplies reach 10^18 and may reach 2^64-1, past the
// 2^53 a JavaScript number holds exactly, and JSON.parse on Node 18 cannot see a number's
// text. So: an integer that is a safe integer reads as a number, any other integer as a
// bigint; fractions and exponents read as numbers. Writing accepts bigints as integers.

const WHITESPACE = new Set([0x20, 0x09, 0x0a, 0x0d]);
const INTEGER = /^-?(0|[1-9][0-9]*)$/;

export function parse(text) {
  let i = 0;
  const fail = (what) => {
    throw new SyntaxError(`${what} at position ${i} of the answer`);
  };
  const skip = () => {
    while (i < text.length && WHITESPACE.has(text.charCodeAt(i))) i++;
  };
  const value = () => {
    skip();
    const c = text[i];
    if (c === "{") {
      i++;
      const object = {};
      skip();
      if (text[i] === "}") { i++; return object; }
      for (;;) {
        skip();
        if (text[i] !== '"') fail("expected a key");
        const key = string();
        skip();
        if (text[i++] !== ":") fail("expected ':'");
        Object.defineProperty(object, key, { value: value(), enumerable: true, writable: true, configurable: true });
        skip();
        const next = text[i++];
        if (next === "}") return object;
        if (next !== ",") fail("expected ',' or '}'");
      }
    }
    if (c === "[") {
      i++;
      const array = [];
      skip();
      if (text[i] === "]") { i++; return array; }
      for (;;) {
        array.push(value());
        skip();
        const next = text[i++];
        if (next === "]") return array;
        if (next !== ",") fail("expected ',' or ']'");
      }
    }
    if (c === '"') return string();
    if (text.startsWith("true", i)) { i += 4; return true; }
    if (text.startsWith("false", i)) { i += 5; return false; }
    if (text.startsWith("null", i)) { i += 4; return null; }
    return number();
  };
  const string = () => {
    // The literal, escapes included, is handed to JSON.parse, which knows every escape.
    const start = i++;
    while (i < text.length) {
      const c = text.charCodeAt(i);
      if (c === 0x22) { i++; return JSON.parse(text.slice(start, i)); }
      i += c === 0x5c ? 2 : 1;
    }
    return fail("unterminated string");
  };
  const number = () => {
    const match = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i, i + 400));
    if (!match || match[0] === "" || match[0] === "-") fail("unexpected character");
    i += match[0].length;
    const literal = match[0];
    if (INTEGER.test(literal)) {
      const n = Number(literal);
      return Number.isSafeInteger(n) ? n : BigInt(literal);
    }
    return Number(literal);
  };
  const result = value();
  skip();
  if (i !== text.length) fail("unexpected text after the value");
  return result;
}

export function stringify(value) {
  if (typeof value === "bigint") return value.toString();
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? "null" : stringify(v))).join(",")}]`;
  if (value !== null && typeof value === "object" && typeof value.toJSON !== "function") {
    const parts = [];
    for (const [k, v] of Object.entries(value)) {
      if (v !== undefined && typeof v !== "function") parts.push(`${JSON.stringify(k)}:${stringify(v)}`);
    }
    return `{${parts.join(",")}}`;
  }
  return JSON.stringify(value);
}
