import { createShimBridge } from "./shim";
import type { Bridge } from "./types";

/** The page's bridge to the desktop shell. The mock build resolves this module to mock/current.ts. */
export const bridge: Bridge = createShimBridge();
