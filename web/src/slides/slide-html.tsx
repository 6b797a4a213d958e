// Static markup of a sample slide, for the plain-browser preview's audience tab.
import { renderToStaticMarkup } from "react-dom/server";
import { SampleSlide } from "./SampleSlide";
import type { Slide } from "../lib/document/schema";

export function slideMarkup(slide: Slide, page: number, deckTitle: string): string {
  return renderToStaticMarkup(<SampleSlide slide={slide} page={page} deckTitle={deckTitle} />);
}
