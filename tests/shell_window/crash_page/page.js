// Opens a channel, receives one message, then asks the test to end this page's web process.
const ipc = window.__shellIpc;
const id = ipc.registerChannel(() => ipc.invoke("end_my_process", {}));
ipc.invoke("open_channel", { events: { __shellChannel: id } });
