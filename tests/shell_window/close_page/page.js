// One window per case of closing, named by the query: "settles" stores something before it lets
// the window go, "silent" never answers, "crashes" has its web process ended while it holds the
// close, "plain" registers nothing and leaves a slow call under way. "holds" and "holds-briefly"
// hold the close for a store, one answered long after the close's bound, one soon, each beside a
// handler that never settles.
const ipc = window.__shellIpc;
const kind = new URLSearchParams(location.search).get("case");
const never = () => new Promise(() => {});
if (kind === "settles") ipc.addCloseHandler(() => ipc.invoke("store", {}));
if (kind === "silent") ipc.addCloseHandler(never);
if (kind === "crashes") ipc.addCloseHandler(() => (ipc.invoke("end_my_process", {}), never()));
if (kind === "plain") ipc.invoke("slow", {});
if (kind === "holds" || kind === "holds-briefly") {
  ipc.addCloseHandler(() => ipc.holdClose(ipc.invoke(kind === "holds" ? "store_long" : "store_short", {})));
  ipc.addCloseHandler(never);
}
ipc.invoke("ready", { kind });
