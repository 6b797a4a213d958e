// pdf.js applies soft masks and transfer functions through the 2D context's `filter`, which the
// desktop program's web engine lacks: a luminosity mask then counts as opaque and a soft shadow
// comes out as a solid black bar. Where `filter` is missing, the filters pdf.js asks for are
// kept here as pixel maps and applied to whatever is drawn under them, on the contexts pdf.js
// draws with.

type PixelMap = (pixels: Uint8ClampedArray) => void;

export const canvasHasFilters = () => "filter" in (document.createElement("canvas").getContext("2d") ?? {});

// Tokens look like the filter URLs pdf.js would otherwise get; "none" means no filter. Each
// document's factory removes its own when the document goes.
const filters = new Map<string, PixelMap>();
/** The filters of the documents still open, by token. */
export const liveFilters: ReadonlyMap<string, unknown> = filters;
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
  // The mask group is seen over black where it has no backdrop of its own, so its colour counts
  // in proportion to its opacity.
  addLuminosityFilter(map: ArrayLike<number> | null): string {
    const a = table(map);
    return this.#register(`luminosity ${a}`, () => (pixels) => {
      for (let i = 0; i < pixels.length; i += 4) {
        const opacity = pixels[i + 3] / 255;
        const luminosity = Math.round((0.3 * pixels[i] + 0.59 * pixels[i + 1] + 0.11 * pixels[i + 2]) * opacity);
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
type Method = (...args: unknown[]) => unknown;

interface FilterState {
  context: CanvasRenderingContext2D;
  current: string;
  saved: string[];
  // Whether a clip was set since the last save, and the same for each saved state: only a restore
  // that lifts a clip changes where the layer may be put down.
  clipped: boolean;
  savedClipped: boolean[];
  // The map of `current`, through which everything drawn passes while it is set.
  map: PixelMap | null;
  // Shapes and text drawn through `map` go first into this layer of the canvas's size, kept in
  // step with the context's transform and path, and are mapped and put down together (`flush`)
  // before anything that depends on what was drawn or changes how it is put down: a clip, a
  // restore that lifts a clip, another filter, a read of the canvas, another compositing mode.
  layer: CanvasRenderingContext2D | null;
  following: boolean;
  pending: boolean;
  mode: GlobalCompositeOperation;
  original: Record<string, Method>;
}
const wrapped = new WeakMap<CanvasRenderingContext2D, FilterState>();
const byCanvas = new WeakMap<object, FilterState>();

// What drawing into the layer takes over from the context at each shape.
const drawingState = [
  "fillStyle",
  "strokeStyle",
  "globalAlpha",
  "lineWidth",
  "lineCap",
  "lineJoin",
  "miterLimit",
  "lineDashOffset",
  "font",
  "textAlign",
  "textBaseline",
  "direction",
  "imageSmoothingEnabled",
] as const;
const pathCalls = ["beginPath", "moveTo", "lineTo", "bezierCurveTo", "quadraticCurveTo", "rect", "roundRect", "arc", "arcTo", "ellipse", "closePath"];
const transformCalls = ["setTransform", "transform", "translate", "scale", "rotate", "resetTransform"];
const shapeCalls = ["fill", "stroke", "fillRect", "strokeRect", "fillText", "strokeText"];

function clearState(state: FilterState) {
  state.current = "none";
  state.saved = [];
  state.clipped = false;
  state.savedClipped = [];
  state.map = null;
  state.pending = false;
  state.following = false;
  if (state.layer) state.layer.canvas.width = state.layer.canvas.height = 0;
  state.layer = null;
}

function setFilter(state: FilterState, value: string) {
  if (value === state.current) return;
  flush(state);
  state.current = value;
  state.map = filters.get(value) ?? null;
  state.following = false;
}

// The layer, following the context from the first call made through the current map on.
function followingLayer(state: FilterState): CanvasRenderingContext2D {
  const { canvas } = state.context;
  let layer = state.layer;
  if (!layer || layer.canvas.width !== canvas.width || layer.canvas.height !== canvas.height) {
    const scratch = document.createElement("canvas");
    scratch.width = canvas.width;
    scratch.height = canvas.height;
    layer = scratch.getContext("2d", { willReadFrequently: true })!;
    if (state.layer) state.layer.canvas.width = state.layer.canvas.height = 0;
    state.layer = layer;
    state.following = false;
  }
  if (!state.following) {
    layer.setTransform(state.context.getTransform());
    layer.beginPath();
    state.following = true;
  }
  return layer;
}

function flush(state: FilterState) {
  if (!state.pending || !state.layer || !state.map) return;
  state.pending = false;
  const { layer, context, original } = state;
  const { width, height } = layer.canvas;
  const image = layer.getImageData(0, 0, width, height);
  state.map(image.data);
  layer.putImageData(image, 0, 0);
  original.save();
  original.setTransform(1, 0, 0, 1, 0, 0);
  context.globalAlpha = 1;
  context.globalCompositeOperation = state.mode;
  original.drawImage(layer.canvas, 0, 0);
  original.restore();
  layer.save();
  layer.setTransform(1, 0, 0, 1, 0, 0);
  layer.clearRect(0, 0, width, height);
  layer.restore();
}

const flushSource = (source: unknown) => {
  const state = byCanvas.get(source as object);
  if (state) flush(state);
};

// Gives one context a `filter` of its own, saved, restored and reset with the rest of its state,
// that whatever is drawn honours for the filters above. A context given one before starts again
// from none.
export function withPixelFilters(context: CanvasRenderingContext2D): CanvasRenderingContext2D {
  const known = wrapped.get(context);
  if (known) {
    clearState(known);
    return context;
  }
  const target = context as unknown as Record<string, Method>;
  const original: Record<string, Method> = {};
  for (const name of ["drawImage", "save", "restore", "reset", "clip", "createPattern", "getImageData", "putImageData", "clearRect", ...pathCalls, ...transformCalls, ...shapeCalls])
    if (typeof target[name] === "function") original[name] = target[name].bind(context);
  const state: FilterState = {
    context,
    current: "none",
    saved: [],
    clipped: false,
    savedClipped: [],
    map: null,
    layer: null,
    following: false,
    pending: false,
    mode: "source-over",
    original,
  };
  wrapped.set(context, state);
  byCanvas.set(context.canvas, state);
  const own = (name: string, value: Method) => {
    if (original[name]) Object.defineProperty(context, name, { configurable: true, writable: true, value });
  };
  Object.defineProperty(context, "filter", {
    configurable: true,
    get: () => state.current,
    set: (value: string) => setFilter(state, String(value)),
  });
  // Resizing a canvas resets its context, the filter with it.
  const canvas = context.canvas;
  if (canvas instanceof HTMLCanvasElement)
    for (const side of ["width", "height"] as const) {
      const { get, set } = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, side)!;
      Object.defineProperty(canvas, side, {
        configurable: true,
        get() {
          return get!.call(this);
        },
        set(value: number) {
          set!.call(this, value);
          clearState(state);
        },
      });
    }
  own("save", () => {
    state.saved.push(state.current);
    state.savedClipped.push(state.clipped);
    state.clipped = false;
    original.save();
  });
  own("restore", () => {
    if (state.clipped) flush(state);
    const value = state.saved.pop() ?? state.current;
    state.clipped = state.savedClipped.pop() ?? false;
    original.restore();
    if (value !== state.current) setFilter(state, value);
    else if (state.following) state.layer!.setTransform(context.getTransform());
  });
  own("reset", () => {
    clearState(state);
    original.reset();
  });
  own("clip", (...args) => {
    flush(state);
    state.clipped = true;
    return original.clip(...args);
  });
  for (const name of ["getImageData", "putImageData", "clearRect"])
    own(name, (...args) => {
      flush(state);
      return original[name](...args);
    });
  own("createPattern", (source, ...rest) => {
    flushSource(source);
    return original.createPattern(source, ...rest);
  });
  for (const name of [...pathCalls, ...transformCalls])
    own(name, (...args) => {
      if (state.map) (followingLayer(state) as unknown as Record<string, Method>)[name](...args);
      return original[name](...args);
    });
  for (const name of shapeCalls)
    own(name, (...args) => {
      if (!state.map) return original[name](...args);
      const layer = followingLayer(state);
      const mode = context.globalCompositeOperation;
      if (state.pending && state.mode !== mode) flush(state);
      for (const key of drawingState) (layer as unknown as Record<string, unknown>)[key] = context[key];
      layer.setLineDash(context.getLineDash());
      (layer as unknown as Record<string, Method>)[name](...args);
      state.pending = true;
      state.mode = mode;
      // Other modes combine each shape with what lies under it, so each is put down alone.
      if (mode !== "source-over") flush(state);
    });
  own("drawImage", (...args) => {
    const [source, ...rest] = args as [Source, ...number[]];
    flushSource(source);
    const map = state.map;
    if (!map) return original.drawImage(source, ...rest);
    flush(state);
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
    if (!scratchContext) return original.drawImage(source, ...rest);
    scratchContext.drawImage(source, sx, sy, sw, sh, 0, 0, sw, sh);
    const image = scratchContext.getImageData(0, 0, width, height);
    map(image.data);
    scratchContext.putImageData(image, 0, 0);
    original.drawImage(scratch, 0, 0, sw, sh, ...target);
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
