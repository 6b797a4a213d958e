// A chat-completions service on loopback: answers each request with a script of exactly the
// length its page prompt asks for ("正文目标约 N 字"), and keeps every request body.
import { createServer } from "node:http";

export async function startChatService({ reply } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const request = JSON.parse(body);
      requests.push({ path: req.url, authorization: req.headers.authorization, body: request });
      const prompt = request.messages.at(-1).content;
      const target = Number(/正文目标约 (\d+) 字/.exec(prompt)?.[1] ?? 40);
      const content = reply ? reply(request, requests.length) : `第${requests.length}段讲稿` + "讲".repeat(Math.max(0, target - 6));
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", content } }] }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
