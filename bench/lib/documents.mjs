// Page-side code of the benchmarks that build workspace documents in the page: `project(n)`
// makes a project of twelve slides with Chinese scripts, `bytes(v)` is the length of a value's
// compact JSON text in UTF-8 bytes.
export const PAGE_DOCUMENTS = `
  const words = ["我们","今天","介绍","季度","增长","用户","数据","分析","产品","，","。","演讲","页面","模型"];
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const chinese = (n) => { let t = ""; for (let i = 0; i < n; i++) t += words[rnd() % words.length]; return t; };
  const enc = new TextEncoder();
  const bytes = (v) => enc.encode(JSON.stringify(v)).length;
  const project = (n) => {
    const slides = [];
    for (let page = 0; page < 12; page++) {
      slides.push({ id: "slide-" + n + "-" + page, page, title: chinese(4), script: chinese(110), durationSec: 60 });
    }
    return { id: "project-" + n, title: chinese(5), archived: false,
      updatedAt: "2026-03-02T10:30:00.000Z", data: { slides, pdfAssetId: "" } };
  };`;
