// The rules of picture and video requests to the service's models: what each model takes, the
// parameters sent, the checks and hints under the text, the renumbering of `@` references and the
// cost estimate. Everything here is data and pure functions; the composer and the sender call them.
// Each concern has its module under rules/; this one hands out the whole set.

export * from "./rules/caps";
export * from "./rules/checks";
export * from "./rules/cost";
export * from "./rules/derive";
export * from "./rules/labels";
export * from "./rules/latin";
export { attachmentKind, countKinds, referenceMode, renumberReferences, webAddress, type AttachmentKind, type Counts } from "./rules/references";
export { readParams, writeParams } from "./rules/stored";
