import { describe, expect, it } from "vitest";
import {
  checkRequest,
  deriveDuration,
  deriveResolution,
  imageCaps,
  isLatin,
  mediaEstimate,
  pictureSize,
  referenceMode,
  renumberReferences,
  requestHint,
  requestParams,
  videoCaps,
  videoSummary,
  countKinds,
  type AttachmentKind,
  type EstimateInput,
} from "../../src/media/rules";

const img = (n: number): AttachmentKind[] => Array(n).fill("image");

describe("derived values", () => {
  it.each([
    ["16:9", "1K", imageCaps("qwen-image-2.1"), "1360*768"],
    ["16:9", "2K", imageCaps("some-other-model"), "2720*1536"],
    ["21:9", "4K", imageCaps("ark/doubao-seedream-5-0"), "3280*1408"],
    ["16:9", "1K", { refs: 3, minArea: 1_100_000, maxArea: 4_194_304 }, "1392*800"],
  ] as const)("size %s at %s", (ratio, quality, caps, size) => {
    expect(pictureSize(ratio, quality, caps)).toBe(size);
  });

  it.each([
    ["1080p", "ark/doubao-seedance-2-0-fast", "720P"],
    ["2K", "kling/kling-v4-video-generation", "1080P"],
    ["480P", "kling/kling-v4-video-generation", "720P"],
    ["nonsense", "ark/doubao-seedance-1-0-pro", "1080P"],
  ])("resolution %s for %s", (stored, model, want) => {
    expect(deriveResolution(stored, videoCaps(model))).toBe(want);
  });

  it.each([
    [-1, "ark/doubao-seedance-2-0", -1],
    [-1, "ark/doubao-seedance-1-0", 5],
    [40, "ark/doubao-seedance-2-0", 15],
    [2.4, "kling/kling-v3-turbo-video-generation", 3],
    [0, "ark/doubao-seedance-2-0", 5],
  ])("duration %s for %s", (stored, model, want) => {
    expect(deriveDuration(stored, videoCaps(model))).toBe(want);
  });

  it("a video with one picture and no reference wording sends no ratio; without pictures the stored or first", () => {
    const m = "ark/doubao-seedance-2-0";
    expect(requestParams("video", m, { ratio: "9:16" }, ["image"], "кот бежит")).not.toHaveProperty("ratio");
    expect(requestParams("video", m, { ratio: "9:16" }, [], "кот")).toMatchObject({ ratio: "9:16", video_audio: true, prompt_extend: false });
    expect(requestParams("video", m, { ratio: "5:4" }, [], "кот")).toMatchObject({ ratio: "16:9" });
  });

  it("picture params: the size and a count only above 1; bad stored values fall back", () => {
    expect(requestParams("image", "qwen-image-2.1", {}, [], "кот")).toEqual({ prompt_extend: false, size: "1024*1024" });
    expect(requestParams("image", "qwen-image-2.1", { n: 9, size: "abc" }, [], "кот")).toEqual({ prompt_extend: false, size: "1024*1024", n: 4 });
  });

  it("summary with 4K and automatic length", () => {
    expect(videoSummary("ark/doubao-seedance-2-0", { resolution: "4K", duration: -1 })).toBe("4K · длину выберет модель · готовится 1–5 минут");
    expect(videoSummary("ark/doubao-seedance-2-0", {})).toBe("720p · 5 с · готовится 1–5 минут");
  });
});

describe("reference mode, Latin rule, checks, hints", () => {
  it("reference mode of seedance 2.0", () => {
    const caps = videoCaps("ark/doubao-seedance-2-0");
    expect(referenceMode(caps, countKinds(img(3)), "кот")).toBe(true);
    expect(checkRequest("video", "ark/doubao-seedance-2-0", img(9), "кот")).toBeNull();
    expect(referenceMode(caps, countKinds(img(2)), "как на @ фото 1")).toBe(true);
    expect(referenceMode(caps, countKinds(img(2)), "как на фото")).toBe(false);
  });

  it.each([
    ["a cat in the style of @картинка1", true],
    ["кот «big cat»", false],
    ["«big red cat»", true],
    ["ab «кошка»", false],
    ["图1 a red cat", true],
    ["„кот в шляпе“ big red cat", true],
    ["«кот без конца big red cat", false],
    ["@картинка 1 @видео2 a cat", true],
    ["", false],
    // Long texts: the answer is settled only by what the rest of the text can still bring.
    ["кот ".repeat(100) + "cat ".repeat(500), true],
    ["cat ".repeat(100) + "кот ".repeat(500), false],
    ["«" + "big cat ".repeat(100) + "» кот", false],
  ])("Latin? %s", (text, want) => {
    expect(isLatin(text)).toBe(want);
  });

  it.each([
    ["image", "z-image-turbo", img(1), "кот", "«z-image-turbo» рисует только по тексту — уберите картинку или выберите модель, которая принимает образцы (например, qwen-image-3.0)."],
    ["image", "kling/kling-v3-image-generation", img(2), "кот", "«kling/kling-v3-image-generation» принимает не больше 1 картинки-образца, а приложено 2."],
    ["image", "qwen-image-2.1", ["image", "document"], "кот", "Модель картинок принимает только картинки-образцы — уберите другие файлы."],
    ["image", "qwen-image-2.1", img(1), "  ", "Опишите словами, что нарисовать."],
    ["video", "ark/doubao-seedance-2-0", ["video", "video", "video", "video"], "кот", "Роликов-образцов — не больше 3, а приложено 4."],
    ["video", "ark/doubao-seedance-2-0", ["audio"], "кот", "К звуку-образцу нужна хотя бы одна картинка или ролик."],
    ["video", "kling/kling-v3-turbo-video-generation", img(2), "кот", "Эта модель берёт одну картинку — первый кадр, а приложено 2."],
    ["video", "ark/doubao-seedance-1-0", img(3), "кот", "Для видео — не больше 2 картинок (первый и последний кадр), а приложено 3."],
    ["video", "ark/doubao-seedance-1-0", ["document"], "кот", "Для видео можно приложить только картинки — первый и последний кадр."],
    ["video", "wan3.0-video", ["document"], "по https://a.example/x.", "Ролик снимается по документу или по ссылке — оставьте что-то одно."],
    ["video", "ark/doubao-seedance-2-5", ["audio"], "кот", null],
    ["image", "qwen-image-2.1", [], "", null],
  ] as const)("check %s %s %j", (kind, model, kinds, text, want) => {
    expect(checkRequest(kind, model, kinds, text)).toBe(want);
  });

  it("hints", () => {
    expect(requestHint("video", "ark/doubao-seedance-2-0", img(1), "кот", false)).toBe(
      "Картинка станет первым кадром видео, формат ролика — как у неё. Фото реальных людей эта модель не принимает — подойдут рисованные или сгенерированные персонажи.",
    );
    expect(requestHint("image", "qwen-image-2.1", img(1), "a cat", false)).toBe("Сошлитесь на образец в тексте — «в стиле @image1».");
    expect(requestHint("image", "qwen-image-2.1", [], "рыжий кот", false)).toMatch(/^Модель лучше понимает английский/);
    expect(requestHint("image", "qwen-image-2.1", [], "рыжий кот", true)).toBeNull();
    expect(requestHint("image", "ark/doubao-seedream-5-0", [], "рыжий кот", false)).toBeNull();
  });

  it.each([
    ["сделай как @картинка1 и @картинка2", img(2), 0, "сделай как и @картинка1"],
    ["@video1 then @img 2", ["image", "video", "image"], 1, "then @img 2"],
    ["look @img1 @IMG 2 и @video1", ["image", "image", "video"], 0, "look @IMG 1 и @video1"],
    ["a @\u00a0картинка\u3000 2 b", img(2), 0, "a @\u00a0картинка\u3000 1 b"],
    ["@ab@Картинка2 @картинка 1", img(2), 0, "@ab@Картинка1"],
    ["@картинка", img(1), 0, "@картинка"],
  ] as const)("renumbering %s", (text, kinds, removed, want) => {
    expect(renumberReferences(text, kinds, removed)).toBe(want);
  });
});

describe("estimates", () => {
  const base: Omit<EstimateInput, "kind" | "model" | "price"> = { extendPrice: null, params: {}, kinds: [], text: "a cat", videoSeconds: [] };

  it.each([
    ["tokens 720P 5 s", { ...base, kind: "video", model: "ark/doubao-seedance-2-0", price: { unit: "tokens", out: 30 }, params: { resolution: "720P", duration: 5 } }, 3.2724],
    ["tokens automatic", { ...base, kind: "video", model: "ark/doubao-seedance-2-0", price: { unit: "tokens", out: 30 }, params: { resolution: "720P", duration: -1 } }, 9.8172],
    ["per second", { ...base, kind: "video", model: "wan3.0-video", price: { unit: "second", variants: { "720P": 9, "720P_ref": 12 } }, params: { duration: 5 } }, 45],
    ["per second with a reference video", { ...base, kind: "video", model: "wan3.0-video", price: { unit: "second", variants: { "720P": 9, "720P_ref": 12 } }, params: { duration: 5 }, kinds: ["video"], videoSeconds: [3.2] }, 108],
    ["picture 1K", { ...base, kind: "image", model: "qwen-image-2.1", price: { variants: { "1K": 3, "2K": 6 }, in_per_unit: 1 }, params: { n: 2 }, kinds: ["image"] }, 7],
    ["picture 2K", { ...base, kind: "image", model: "qwen-image-2.1", price: { variants: { "1K": 3, "2K": 6 }, in_per_unit: 1 }, params: { n: 2, size: "2048*2048" }, kinds: ["image"] }, 13],
  ] as [string, EstimateInput, number][])("%s", (_name, input, want) => {
    expect(mediaEstimate(input)?.total).toBeCloseTo(want, 6);
  });

  it("improving a Russian description adds the extension model's cost", () => {
    const input: EstimateInput = {
      kind: "video",
      model: "ark/doubao-seedance-2-0",
      price: { unit: "tokens", out: 30 },
      extendPrice: { in: 40, out: 160 },
      params: { resolution: "720P", duration: 5, prompt_extend: true },
      kinds: ["image"],
      text: "Нарисуй кота в шляпе",
      videoSeconds: [],
    };
    const e = mediaEstimate(input)!;
    expect(e.total).toBeCloseTo(3.2724 + 0.47228, 6);
    expect(e.extended).toBe(true);
    expect(mediaEstimate({ ...input, text: "a cat in a hat" })?.extended).toBe(false);
    expect(mediaEstimate({ ...input, price: null })).toBeNull();
  });
});
