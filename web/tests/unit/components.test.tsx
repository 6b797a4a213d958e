import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Button } from "../../src/components/ui/button";
import { NativeSelect, NativeSelectOption } from "../../src/components/ui/native-select";
import { Progress } from "../../src/components/ui/progress";
import { Slider } from "../../src/components/ui/slider";
import { SampleSlide } from "../../src/slides/SampleSlide";
import type { Slide } from "../../src/lib/document/schema";

const html = (node: React.ReactElement) => renderToStaticMarkup(node);

describe("SampleSlide", () => {
  const slide = (kind?: string): Slide => ({ title: "标题", script: "讲稿不应出现", sourceText: "原文不应出现", ...(kind ? { kind } : {}) });

  it.each([
    ["flow kind at any page", slide("flow"), 7, "flow-diagram"],
    ["the fourth page whatever its kind", slide("cover"), 3, "flow-diagram"],
    ["cover", slide("cover"), 0, "从理解目标，到自主完成任务"],
    ["end", slide("end"), 8, "理解 · 行动 · 迭代"],
    ["a page without kind", slide(), 1, "以反馈驱动持续迭代"],
  ])("draws the body for %s", (_name, value, page, expected) => {
    const markup = html(<SampleSlide slide={value} page={page} deckTitle="演示" />);
    expect(markup).toContain(expected);
    expect(markup).not.toContain("讲稿不应出现");
    expect(markup).not.toContain("原文不应出现");
  });

  it("marks covers and numbers pages in the footer", () => {
    expect(html(<SampleSlide slide={slide("cover")} page={0} deckTitle="" />)).toMatch(
      /^<div class="sample-slide cover">.*<span>技术分享<\/span><span>01<\/span>/,
    );
    expect(html(<SampleSlide slide={slide()} page={8} deckTitle="D" />)).toContain("<span>D</span><span>09</span>");
    expect(html(<SampleSlide slide={slide()} page={99} deckTitle="D" />)).toContain("<span>100</span>");
    const flow = html(<SampleSlide slide={slide("flow")} page={4} deckTitle="D" />);
    expect(flow.match(/class="flow-node node-\d"/g)).toEqual([
      'class="flow-node node-0"',
      'class="flow-node node-1"',
      'class="flow-node node-2"',
    ]);
    expect(flow.match(/flow-arrow/g)).toHaveLength(2);
  });
});

describe("components", () => {
  it.each([
    [undefined, "translateX(-100%)"],
    [0, "translateX(-100%)"],
    [40, "translateX(-60%)"],
    [100, "translateX(-0%)"],
  ])("a progress of %s shifts its indicator by %s", (value, transform) => {
    expect(html(<Progress value={value} />)).toContain(`transform:${transform}`);
  });

  it("draws two slider thumbs without a value and one per listed value", () => {
    const count = (markup: string) => markup.match(/data-slot="slider-thumb"/g)?.length ?? 0;
    expect(count(html(<Slider aria-label="s" />))).toBe(2);
    expect(count(html(<Slider value={[3]} max={10} aria-label="s" />))).toBe(1);
    expect(html(<Slider value={[3]} aria-label="进度" />)).toContain('aria-label="进度"');
  });

  it("gives buttons a type unless they lend their attributes to a child", () => {
    expect(html(<Button className="primary">a</Button>)).toMatch(/^<button[^>]*type="button"/);
    expect(html(<Button type="submit">a</Button>)).toContain('type="submit"');
    const child = html(
      <Button asChild variant="ghost" className="nav">
        <a href="#x">a</a>
      </Button>,
    );
    expect(child).toMatch(/^<a /);
    expect(child).not.toContain("type=");
    expect(child).toContain('data-slot="button"');
    expect(child).toContain('data-variant="ghost"');
    expect(child).toMatch(/class="[^"]*nav"/);
  });

  it("dims a disabled select's whole wrapper", () => {
    const markup = html(
      <NativeSelect disabled size="sm">
        <NativeSelectOption value="a">A</NativeSelectOption>
      </NativeSelect>,
    );
    expect(markup).toMatch(/data-slot="native-select-wrapper" class="[^"]*has-\[select:disabled\]:opacity-50/);
    expect(markup).toContain('data-size="sm"');
    expect(markup).toMatch(/data-slot="native-select-icon"[^>]*aria-hidden="true"/);
  });
});
