// Loads the framework's page object into a bare context with a fake native transport.
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");

function page(withTransport) {
  const sent = [];
  const ctx = { setTimeout, Promise, JSON, Map, Array, Object, String, Error };
  ctx.window = ctx;
  if (withTransport) {
    ctx.webkit = { messageHandlers: { veltrane: { postMessage: (t) => sent.push(JSON.parse(t)) } } };
  }
  vm.createContext(ctx);
  vm.runInContext(source, ctx);
  vm.runInContext(source, ctx);  // a second run (e.g. a re-injected script) changes nothing
  return { ctx, sent };
}

(async () => {
  {
    const { ctx, sent } = page(true);
    const api = ctx.__VELTRANE__;
    const ok = api.invoke("echo", { a: 1 });
    const bad = api.invoke("secret");
    assert.deepStrictEqual(sent.map((m) => [m.command, m.args]), [["echo", { a: 1 }], ["secret", {}]]);
    ctx.__VELTRANE_INTERNALS__.settle(sent[1].id, false, "Command secret not allowed by ACL");
    ctx.__VELTRANE_INTERNALS__.settle(sent[0].id, true, { a: 1 });
    ctx.__VELTRANE_INTERNALS__.settle(sent[0].id, true, "late duplicate ignored");
    assert.deepStrictEqual(await ok, { a: 1 });
    await assert.rejects(bad, (e) => e === "Command secret not allowed by ACL");

    // listen registers natively, delivers payloads, and unlisten stops delivery.
    const seen = [];
    const pending = api.listen("tick", (e) => seen.push(e.payload));
    const reg = sent[2];
    assert.strictEqual(reg.command, "event.listen");
    assert.strictEqual(reg.args.event, "tick");
    ctx.__VELTRANE_INTERNALS__.settle(reg.id, true, reg.args.handler);
    const unlisten = await pending;
    ctx.__VELTRANE_INTERNALS__.dispatch("tick", 1);
    ctx.__VELTRANE_INTERNALS__.dispatch("other", 2);
    unlisten();
    assert.deepStrictEqual(sent[3].command, "event.unlisten");
    assert.strictEqual(sent[3].args.handler, reg.args.handler);
    ctx.__VELTRANE_INTERNALS__.dispatch("tick", 3);
    assert.deepStrictEqual(seen, [1]);

    // A refused listen leaves no handler behind.
    const refused = api.listen("tick", () => seen.push("never"));
    ctx.__VELTRANE_INTERNALS__.settle(sent[4].id, false, "Command event.listen not allowed by ACL");
    await assert.rejects(refused);
    ctx.__VELTRANE_INTERNALS__.dispatch("tick", 5);
    assert.deepStrictEqual(seen, [1]);

    api.window.close();
    assert.strictEqual(sent[5].command, "window.close");
    assert.throws(() => { "use strict"; ctx.__VELTRANE__.invoke = null; });
  }
  {
    const { ctx } = page(false);
    await assert.rejects(ctx.__VELTRANE__.invoke("x"), (e) => e.message === "Native connection unavailable");
    await assert.rejects(ctx.__VELTRANE_INTERNALS__.invoke("x"), (e) => e.message === "Native connection unavailable");
  }
  console.log("page object: ok");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
