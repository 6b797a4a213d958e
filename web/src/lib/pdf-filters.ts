// pdf.js applies soft masks and transfer functions through the 2D context's `filter`, which the
// desktop program's web engine lacks: a luminosity mask then counts as opaque and a soft shadow
// comes out as a solid black bar. Where `filter` is missing, the filters pdf.js asks for are
// kept here as pixel maps and applied to the image being drawn, on the contexts pdf.js draws
// with; drawing in any other way is left as the engine does it.

type PixelMap = (pixels: Uint8ClampedArray) => void;

export const canvasHasFilters = () => "filter" in (document.createElement("canvas").getContext("2d") ?? {});

// Tokens look like the filter URLs pdf.js would otherwise get; "none" means no filter.
const filters = new Map<string, PixelMap>();
let nextFilter = 0;

// A map of null stands for the identity, as a transfer function named Identity comes.
const table = (map: ArrayLike<number> | null) => Uint8Array.from({ length: 256 }, (_, i) => (map ? map[i] : i));

// The filter factory's interface as pdf.js calls it (one per document). pdf.js asks again at
// every use, with maps that arrive afresh with every page, so each distinct map is made once.
// High-contrast filters are never asked for.
export class PixelFilters {
  #made = new Map<string, string>();

  #register(key: string, make: () => PixelMap): string {
    let token = this.#made.get(key);
    if (token === undefined) {
      token = `url(#zemta-pixels-${nextFilter++})`;
      filters.set(token, make());
      this.#made.set(key, token);
    }
    return token;
  }

  addFilter(maps: (ArrayLike<number> | null)[] | null): string {
    if (!maps) return "none";
    const [r, g, b] = maps.length === 1 ? [table(maps[0]), table(maps[0]), table(maps[0])] : maps.slice(0, 3).map(table);
    return this.#register(`rgb ${r} ${g} ${b}`, () => (pixels) => {
      for (let i = 0; i < pixels.length; i += 4) {
        pixels[i] = r[pixels[i]];
        pixels[i + 1] = g[pixels[i + 1]];
        pixels[i + 2] = b[pixels[i + 2]];
      }
    });
  }

  addAlphaFilter(map: ArrayLike<number>): string {
    const a = table(map);
    return this.#register(`alpha ${a}`, () => (pixels) => {
      for (let i = 3; i < pixels.length; i += 4) pixels[i] = a[pixels[i]];
    });
  }

  // The mask's luminosity becomes its alpha (colour dropped), then the transfer function if any.
  addLuminosityFilter(map: ArrayLike<number> | null): string {
    const a = table(map);
    return this.#register(`luminosity ${a}`, () => (pixels) => {
      for (let i = 0; i < pixels.length; i += 4) {
        const luminosity = Math.round(0.3 * pixels[i] + 0.59 * pixels[i + 1] + 0.11 * pixels[i + 2]);
        pixels[i] = pixels[i + 1] = pixels[i + 2] = 0;
        pixels[i + 3] = a[luminosity];
      }
    });
  }

  addHCMFilter(): string {
    return "none";
  }

  addHighlightHCMFilter(): string {
    return "none";
  }

  destroy(): void {
    for (const token of this.#made.values()) filters.delete(token);
    this.#made.clear();
  }
}

type Source = CanvasImageSource & { width: number; height: number };

interface FilterState {
  current: string;
  saved: string[];
}
const wrapped = new WeakMap<CanvasRenderingContext2D, FilterState>();

// Gives one context a `filter` of its own, saved and restored with the rest of its state, that
// drawImage honours for the filters above. A context given one before starts again from none.
export function withPixelFilters(context: CanvasRenderingContext2D): CanvasRenderingContext2D {
  const known = wrapped.get(context);
  if (known) {
    known.current = "none";
    known.saved = [];
    return context;
  }
  const state: FilterState = { current: "none", saved: [] };
  wrapped.set(context, state);
  const draw = context.drawImage.bind(context) as (...args: unknown[]) => void;
  const save = context.save.bind(context);
  const restore = context.restore.bind(context);
  const reset = typeof context.reset === "function" ? context.reset.bind(context) : null;
  const own = (name: string, value: unknown) => Object.defineProperty(context, name, { configurable: true, writable: true, value });
  Object.defineProperty(context, "filter", {
    configurable: true,
    get: () => state.current,
    set: (value: string) => (state.current = String(value)),
  });
  own("save", () => {
    state.saved.push(state.current);
    save();
  });
  own("restore", () => {
    if (state.saved.length > 0) state.current = state.saved.pop()!;
    restore();
  });
  if (reset)
    own("reset", () => {
      state.current = "none";
      state.saved = [];
      reset();
    });
  own("drawImage", (source: Source, ...rest: number[]) => {
    const map = filters.get(state.current);
    if (!map) return draw(source, ...rest);
    // The part of the source to be drawn, copied out, mapped, and drawn in its place.
    const [sx, sy, sw, sh] = rest.length === 8 ? rest.slice(0, 4) : [0, 0, source.width, source.height];
    const target = rest.length === 8 ? rest.slice(4) : rest.length === 4 ? rest : [rest[0], rest[1], sw, sh];
    const width = Math.ceil(sw);
    const height = Math.ceil(sh);
    if (width <= 0 || height <= 0) return;
    const scratch = document.createElement("canvas");
    scratch.width = width;
    scratch.height = height;
    const scratchContext = scratch.getContext("2d", { willReadFrequently: true });
    if (!scratchContext) return draw(source, ...rest);
    scratchContext.drawImage(source, sx, sy, sw, sh, 0, 0, sw, sh);
    const image = scratchContext.getImageData(0, 0, width, height);
    map(image.data);
    scratchContext.putImageData(image, 0, 0);
    draw(scratch, 0, 0, sw, sh, ...target);
  });
  return context;
}

// pdf.js's canvas factory, handing out contexts that honour the filters above.
export class PixelFilterCanvases {
  create(width: number, height: number) {
    if (width <= 0 || height <= 0) throw new Error("Invalid canvas size");
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) throw new Error("canvas has no 2D context");
    return { canvas, context: withPixelFilters(context) };
  }

  reset(entry: { canvas: HTMLCanvasElement | null }, width: number, height: number) {
    if (!entry.canvas) throw new Error("Canvas is not specified");
    if (width <= 0 || height <= 0) throw new Error("Invalid canvas size");
    entry.canvas.width = width;
    entry.canvas.height = height;
  }

  destroy(entry: { canvas: HTMLCanvasElement | null; context: CanvasRenderingContext2D | null }) {
    if (!entry.canvas) throw new Error("Canvas is not specified");
    entry.canvas.width = 0;
    entry.canvas.height = 0;
    entry.canvas = null;
    entry.context = null;
  }
}
