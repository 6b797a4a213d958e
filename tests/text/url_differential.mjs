// Generates a few thousand varied addresses from a fixed seed, parses each with our parser (the
// url_oracle program named on the command line) and with node's URL, and reports every case
// where the two hrefs (or the failure) differ.
//
// node 20 predates two later URL-standard changes that our parser follows: "^" is
// percent-encoded in hierarchical paths, and an opaque path loses its trailing spaces before a
// query or fragment. The generator keeps clear of both.
import { spawnSync } from "node:child_process";

const oracle = process.argv[2];
if (!oracle) {
  console.error("usage: node url_differential.mjs <url_oracle>");
  process.exit(2);
}
const COUNT = Number(process.env.URL_DIFF_COUNT ?? 5000);
let seed = Number(process.env.URL_DIFF_SEED ?? 20261216) >>> 0;

function random() {
  // mulberry32
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const chance = (p) => random() < p;
const repeat = (n, make) => Array.from({ length: n }, make);

const specialSchemes = ["http", "https", "HTTP", "HtTpS", "ws", "wss", "ftp"];
const otherSchemes = ["foo", "sc", "a+b-c.d", "git+ssh", "x1"];
const domains = [
  "example.com", "EXAMPLE.ORG", "sub.domain.co.uk", "localhost", "LocalHost", "a", "a.b.c.d.e",
  "example.com.", "xn--bcher-kva.example", "bücher.example", "Bücher.Example", "例子.测试",
  "пример.рф", "faß.de", "ΣΊΣΥΦΟΣ.gr", "mañana.com", "日本語。ＪＰ", "ｅｘａｍｐｌｅ.com",
  "%65xample.com", "ex%41mple.com", "ex%2Eample.com", "%E4%BE%8B.cn", "under_score.net",
  "a-b--c.com", "-lead.com", "trail-.com", "xn--.com", "exa%zzmple.com", "ex ample.com",
  "ex<ample.com", "exa%00mple.com", "a..b", "..", "1.2.3.foo", "foo.0x", "foo.09",
];
const ipv4 = [
  "127.0.0.1", "127.1", "0x7f.1", "0x7F000001", "2130706433", "0177.0.0.1", "1.2.3.4.",
  "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.256", "999999999999", "0x100000000", "1.2.3.4.5",
  "00x1.2.3.4", "0x", "0xffffffff", "4294967296", "1.2.3.09", "08", "1.0x100.3", "%31%32%37.1",
  "１２７.０.０.１",
];
const ipv6 = [
  "[::1]", "[0:0::1]", "[0:0:0:0:0:0:0:1]", "[2001:DB8::1]", "[2001:db8:0:0:1:0:0:1]",
  "[::ffff:192.168.0.1]", "[1:2:3:4:5:6:7:8]", "[1::]", "[::]", "[1:0:0:2::3:0]",
  "[fe80::1%25eth0]", "[1:2]", "[::1::2]", "[1:2:3:4:5:6:7:8:9]", "[::127.0.0.1]",
  "[::1.2.3]", "[::1.2.3.256]", "[0000:0000::00001]", "[1:2:3:4:5:6:1.2.3.4]", "[::1",
  "[g::]", "[:1]", "[1:]",
];
const opaqueHosts = ["host", "Host.Example", "h%41st", "h st", "h@st", "[::1]", "ho^st", "hö", "h|t", ""];
const userinfos = [
  "", "", "", "", "user@", "user:pass@", ":pass@", "us er:p@ss@", "@", "%40@", "a:b:c@", "é:ü@",
  "u;s=r@", "user:@",
];
const ports = ["", "", "", ":80", ":443", ":21", ":8080", ":0", ":00080", ":65535", ":65536", ":", ":12a", ":-1"];
const segments = [
  "a", "b", "dir", "..", ".", "%2e", "%2E%2e", ".%2E", "c d", "é", "x%20y", "", "C:", "c|",
  "~user", "semi;colon", "<>", "\"q\"", "{x}", "a?b", "100%", "%zz", "🙂", "tab\there",
  "new\nline", "%", "`t`", "a=b&c", "@", ":",
];
const queries = ["", "", "?", "?a=b", "?a=b&c=d", "?q=é", "?'quote'", "?sp ace", "?x=<y>", "?%41", "?a#?", "?\"", "?`^{}"];
const fragments = ["", "", "#", "#frag", "#a b", "#é", "#`x`", "#<>", "#%41", "##", "#\"q\""];

function path(allowBackslash) {
  const n = Math.floor(random() * 5);
  let out = "";
  for (let i = 0; i < n; i++) {
    out += allowBackslash && chance(0.15) ? "\\" : "/";
    out += pick(segments);
  }
  return out;
}

function host(special) {
  if (!special) return pick(opaqueHosts);
  const r = random();
  if (r < 0.5) return pick(domains);
  if (r < 0.8) return pick(ipv4);
  return pick(ipv6);
}

function authorityUrl() {
  const special = chance(0.7);
  const scheme = special ? pick(specialSchemes) : pick(otherSchemes);
  const slashes = special ? pick(["//", "//", "//", "/", "", "\\\\", "///"]) : "//";
  return `${scheme}:${slashes}${pick(userinfos)}${host(special)}${pick(ports)}${path(special)}${pick(queries)}${pick(fragments)}`;
}

function fileUrl() {
  const hosts = ["", "", "localhost", "LOCALHOST", "server", "127.0.0.1", "C:", "c|", "%41", "[::1]"];
  const lead = pick(["file://", "file:///", "file:/", "file:", "FILE://", "file:\\\\"]);
  const drive = chance(0.3) ? pick(["/C:", "/c|", "C:", "/C|/", "/Z:"]) : "";
  const h = lead === "file://" || lead === "FILE://" ? pick(hosts) : "";
  return `${lead}${h}${drive}${path(true)}${pick(queries)}${pick(fragments)}`;
}

function opaqueUrl() {
  const scheme = pick(["mailto", "data", "javascript", "urn", "sc", "about", "tel"]);
  const bodies = [
    "user@example.com", "text/plain,hello%20world", "alert(1)", "isbn:0451450523", "blank",
    "+1-555-0100", "x", "a b", "%zz", "é", "<tag>", "\"q\"", "\u0001ctl", "tab\there",
  ];
  return `${scheme}:${pick(bodies)}${pick(queries)}${pick(fragments)}`;
}

function blobUrl() {
  return `blob:${chance(0.7) ? authorityUrl() : opaqueUrl()}`;
}

function absolute() {
  const r = random();
  if (r < 0.55) return authorityUrl();
  if (r < 0.75) return fileUrl();
  if (r < 0.9) return opaqueUrl();
  return blobUrl();
}

const relatives = [
  "", "?q", "#f", "/abs/path", "//otherhost/p", "//", "///x", "../x", "./y", "z", "..", ".",
  "../../../../up", "\\back\\slash", "file.txt", "C:/x", "/C|/y", "c:", "sc:rel", "http:rel",
  "https:rel", "http:/rel", "file:rel", "?", "#", "a/./b/../c", "%2e%2e/x", "  lead", "\ttab",
  "in\nline", "//[::1]:8080/", "//user:pw@host/", "/.//p", "..\\x", ";semi", "@at", ":colon",
  "é/ü", "x?y#z", "//例子.测试/",
];

function relative() {
  let rel = pick(relatives);
  if (chance(0.3)) rel += path(false);
  if (chance(0.2)) rel += pick(queries);
  if (chance(0.2)) rel += pick(fragments);
  return rel;
}

function decorate(input) {
  // Leading and trailing C0 controls and spaces, and inner tabs and newlines, are stripped.
  if (chance(0.05)) input = pick([" ", "\t", "\u0000", "\u001f "]) + input;
  if (chance(0.05)) input += pick([" ", "\n", "\u0000", " \r\n"]);
  const points = Array.from(input);  // never split a surrogate pair
  if (chance(0.05) && points.length > 2) {
    const at = 1 + Math.floor(random() * (points.length - 1));
    input = points.slice(0, at).join("") + pick(["\t", "\n", "\r"]) + points.slice(at).join("");
  }
  return input;
}

const cases = [];
for (let i = 0; i < COUNT; i++) {
  if (chance(0.45)) {
    cases.push([decorate(absolute()), null]);
  } else {
    cases.push([decorate(relative()), absolute()]);
  }
}

function nodeHref([input, base]) {
  try {
    return new URL(input, base ?? undefined).href;
  } catch {
    return null;
  }
}

const run = spawnSync(oracle, [], {
  input: cases.map((c) => JSON.stringify(c)).join("\n") + "\n",
  maxBuffer: 256 * 1024 * 1024,
  encoding: "utf8",
});
if (run.status !== 0) {
  console.error(`url_oracle exited with ${run.status} ${run.signal ?? ""}\n${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split("\n").filter((line) => line.length > 0).map((line) => JSON.parse(line));
if (answers.length !== cases.length) {
  console.error(`url_oracle answered ${answers.length} of ${cases.length} cases`);
  process.exit(1);
}

// Where node 20 departs from the standard, our answer is accepted if it is exactly what the
// standard gives instead. Each such case is counted under its reason.
const stripped = (input) => input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");
function nodeDeviation([input, base], node, ours) {
  const reference = stripped(input);
  const hasScheme = /^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(reference);
  const baseUrl = base === null ? null : new URL(base);
  // Only a fragment can be resolved against an opaque path; node resolves some other references.
  if (ours === null && !hasScheme && baseUrl !== null && !baseUrl.pathname.startsWith("/") &&
      !reference.startsWith("#")) {
    return "relative reference resolved against an opaque path";
  }
  if (ours === null || node === null) return null;
  // An empty or fragment-only reference keeps the base's empty query; node drops it.
  const queryAt = ours.indexOf("?");
  if (!hasScheme && (reference === "" || reference.startsWith("#")) && queryAt > 0 &&
      (queryAt + 1 === ours.length || ours[queryAt + 1] === "#") &&
      node === ours.slice(0, queryAt) + ours.slice(queryAt + 1)) {
    return "empty query of the base dropped";
  }
  // A ".." segment that empties a path leaves "/" (one empty segment); node leaves no path at
  // all when the scheme is not special.
  const nodeUrl = new URL(node);
  if (nodeUrl.pathname === "" && !["http:", "https:", "ws:", "wss:", "ftp:", "file:"].includes(nodeUrl.protocol)) {
    const rest = node.slice(nodeUrl.protocol.length);
    const skip = rest.startsWith("//") ? 2 : 0;
    const found = rest.slice(skip).search(/[?#]/);
    const pathAt = nodeUrl.protocol.length + skip + (found < 0 ? rest.length - skip : found);
    if (ours === node.slice(0, pathAt) + "/" + node.slice(pathAt)) return 'root path lost after ".."';
  }
  return null;
}

const mismatches = [];
const deviations = new Map();
let parsed = 0;
cases.forEach((c, i) => {
  const expected = nodeHref(c);
  if (expected !== null) parsed++;
  if (expected === answers[i]) return;
  const reason = nodeDeviation(c, expected, answers[i]);
  if (reason) {
    deviations.set(reason, (deviations.get(reason) ?? 0) + 1);
  } else {
    mismatches.push({ input: c[0], base: c[1], node: expected, ours: answers[i] });
  }
});
console.log(`${cases.length} addresses (${parsed} valid for node), ${mismatches.length} disagreements`);
for (const [reason, n] of deviations) console.log(`  node 20 deviation accepted ${n} times: ${reason}`);
for (const m of mismatches.slice(0, 40)) console.log(JSON.stringify(m));
process.exit(mismatches.length === 0 ? 0 : 1);
