import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Without vitest globals Testing Library cannot unmount by itself between tests.
afterEach(() => cleanup());

// The page's tests run beside the C++ build and the window tests; on a busy or two-core machine a render can
// take well over Testing Library's default second, and a wait that gives up early fails every later test too.
configure({ asyncUtilTimeout: 10_000 });
