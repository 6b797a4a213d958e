// Round 1 opens a channel, reports the three messages it received, then reloads; round 2 opens
// another channel, reports, then closes the window.
const ipc = window.__shellIpc;
const round = Number(sessionStorage.getItem("round") ?? "1");
const got = [];
const id = ipc.registerChannel(async (message) => {
  got.push(message);
  if (got.length < 3) return;
  await ipc.invoke("received", { round, got });
  if (round === 1) {
    sessionStorage.setItem("round", "2");
    location.reload();
  } else {
    window.close();
  }
});
ipc.invoke("open_channel", { round, events: { __shellChannel: id } });
