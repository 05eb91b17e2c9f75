import { PAGE_STYLE } from "./pageStyle";

// The root component. The views are drawn from its state; the page's own style element comes last.
export default function App() {
  return (
    <div className="flex h-screen w-full overflow-hidden bg-[#0a0a0c] text-white">
      <main className="flex flex-1 flex-col" />
      <style>{PAGE_STYLE}</style>
    </div>
  );
}
