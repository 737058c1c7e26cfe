// The reason a request cannot go and the advice under the text when nothing blocks it.

import { imageCaps, videoCaps, type MediaKind } from "./caps";
import { isLatin } from "./latin";
import { countKinds, referenceMode, webAddress, type AttachmentKind } from "./references";

const plural = (n: number, one: string, many: string) => (n % 10 === 1 && n % 100 !== 11 ? one : many);

/** The reason a request cannot go, or null. */
export function checkRequest(kind: MediaKind, model: string, kinds: readonly AttachmentKind[], text: string): string | null {
  if (text.trim() === "" && kinds.length === 0) return null;
  const c = countKinds(kinds);
  if (kind === "image") {
    const caps = imageCaps(model);
    if (kinds.length > c.images) return "Модель картинок принимает только картинки-образцы — уберите другие файлы.";
    if (c.images > 0 && caps.refs === 0)
      return `«${model}» рисует только по тексту — уберите картинку или выберите модель, которая принимает образцы (например, qwen-image-3.0).`;
    if (c.images > caps.refs)
      return `«${model}» принимает не больше ${caps.refs} ${plural(caps.refs, "картинки-образца", "картинок-образцов")}, а приложено ${c.images}.`;
    if (text.trim() === "") return "Опишите словами, что нарисовать.";
    return null;
  }
  const caps = videoCaps(model);
  const refMode = referenceMode(caps, c, text);
  const allowed = refMode ? caps.refImages : caps.frames;
  if (caps.documents && c.documents > 1) return "К видео можно приложить один документ — ролик снимается по одному.";
  if (caps.documents && c.documents > 0 && webAddress(text) !== null) return "Ролик снимается по документу или по ссылке — оставьте что-то одно.";
  if (c.documents > 0 && caps.refVideos > 0 && !caps.documents)
    return "К видео можно приложить картинки, ролики и звук — другие файлы модель не принимает.";
  if (c.documents > 0 && !caps.documents) return "Для видео можно приложить только картинки — первый и последний кадр.";
  if (c.videos > 0 && caps.refVideos === 0) return "Эта модель не принимает ролики-образцы — выберите Seedance 2.0 или 2.5.";
  if (c.sounds > 0 && caps.refSounds === 0) return "Эта модель не принимает звук-образец — выберите Seedance 2.0 или 2.5.";
  if (c.videos > caps.refVideos) return `Роликов-образцов — не больше ${caps.refVideos}, а приложено ${c.videos}.`;
  if (c.sounds > caps.refSounds) return `Звуков-образцов — не больше ${caps.refSounds}, а приложено ${c.sounds}.`;
  if (c.images > allowed && refMode) return `Картинок-образцов — не больше ${allowed}, а приложено ${c.images}.`;
  if (c.images > allowed)
    return allowed === 1
      ? `Эта модель берёт одну картинку — первый кадр, а приложено ${c.images}.`
      : `Для видео — не больше ${allowed} картинок (первый и последний кадр), а приложено ${c.images}.`;
  if (c.sounds > 0 && c.images === 0 && c.videos === 0 && caps.refImages < 30) return "К звуку-образцу нужна хотя бы одна картинка или ролик.";
  return null;
}

const NO_FACES = "Фото реальных людей эта модель не принимает — подойдут рисованные или сгенерированные персонажи.";
const ENGLISH_HINT =
  "Модель лучше понимает английский: пишите по-английски или включите «Улучшать описание» — ИИ переведёт и распишет просьбу.";

/** The advice under the text when nothing blocks the request, or null. */
export function requestHint(kind: MediaKind, model: string, kinds: readonly AttachmentKind[], text: string, promptExtend: boolean): string | null {
  const c = countKinds(kinds);
  let known: boolean | null = null;
  const latin = () => (known ??= isLatin(text));
  if (kind === "image" && c.images > 0 && imageCaps(model).refs > 0) {
    return latin() ? "Сошлитесь на образец в тексте — «в стиле @image1»." : "Сошлитесь на образец в тексте — «в стиле @картинка1».";
  }
  if (kind === "video" && kinds.length > 0) {
    const caps = videoCaps(model);
    let hint: string | null = null;
    if (caps.documents && c.documents > 0) {
      hint = "Ролик по документу: модель прочитает его (до 50 страниц) и снимет видео по содержанию.";
      if (c.images + c.videos + c.sounds > 0) hint += " Картинки, ролики и звук — образцы.";
    } else if (referenceMode(caps, c, text)) {
      hint = latin()
        ? "Приложенное — образцы: сошлитесь на них в тексте через @ — «as in @image1», «motion like @video1»."
        : "Приложенное — образцы: сошлитесь на них в тексте через @ — «как на @картинка1», «движение как в @видео1».";
    } else if (c.images === 1) {
      hint = "Картинка станет первым кадром видео, формат ролика — как у неё.";
    } else if (c.images === 2 && caps.frames === 2) {
      hint = "Первая картинка — первый кадр, вторая — последний; формат ролика — как у картинок.";
    }
    if (caps.noRealFaces && c.images > 0) hint = hint ? `${hint} ${NO_FACES}` : NO_FACES;
    if (hint) return hint;
  }
  if (!promptExtend && /[\u0400-\u04FF]{3}/u.test(text) && !(kind === "image" && model.startsWith("ark/doubao-seedream-5")) && !latin()) {
    return ENGLISH_HINT;
  }
  return null;
}
