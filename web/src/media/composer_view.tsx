import { useQuery } from "@tanstack/react-query";
import { useAuth } from "../lib/auth";
import { modelsQuery } from "../lib/query";
import type { ModelEntry, ServiceModel } from "../models/catalogue";
import { attachmentKind, checkRequest, EXTEND_MODEL, mediaEstimate, renumberReferences, requestHint, videoSummary, type AttachmentKind, type MediaEstimate } from "./rules";
import { useMediaParams, useVideoSeconds } from "./use_media";

// What the composer shows for a picture or video model besides the controls: the check that blocks
// sending, the hint, the video summary and the cost estimate.

export interface MediaAttachment {
  key: string;
  name: string;
  mime: string;
  path?: string;
  blob?: Blob;
}

export interface MediaView {
  kinds: AttachmentKind[];
  error: string | null;
  hint: string | null;
  summary: string | null;
  estimate: MediaEstimate | null;
}

export const EXTENDED_NOTE = " вместе с улучшением описания";

export function useMediaView(kind: "image" | "video" | "chat", model: ModelEntry | null, attachments: readonly MediaAttachment[], text: string): MediaView | null {
  const params = useMediaParams();
  const auth = useAuth();
  const media = kind !== "chat" && model !== null;
  const models = useQuery({ ...modelsQuery(auth.signedIn), enabled: media && auth.signedIn }).data as { models?: ServiceModel[] } | undefined;
  const kinds = attachments.map(attachmentKind);
  const videos = attachments.filter((_, i) => kinds[i] === "video");
  const seconds = useVideoSeconds(media && kind === "video" ? videos : []);
  if (!media) return null;
  const id = model.id;
  const extendPrice = (Array.isArray(models?.models) ? models.models : []).find((m) => m?.id === EXTEND_MODEL)?.price ?? null;
  const extend = params.prompt_extend === true;
  return {
    kinds,
    error: checkRequest(kind, id, kinds, text),
    hint: requestHint(kind, id, kinds, text, extend),
    summary: kind === "video" ? videoSummary(id, params) : null,
    estimate: mediaEstimate({ kind, model: id, price: model.service?.price, extendPrice, params, kinds, text, videoSeconds: seconds }),
  };
}

/** The text after removing the attachment at `index`, references renumbered. */
export function textAfterRemoval(text: string, attachments: readonly MediaAttachment[], index: number): string {
  return renumberReferences(text, attachments.map(attachmentKind), index);
}
