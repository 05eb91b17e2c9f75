// The program's own style classes, rendered by the root component as its last child. The utility sheet's reset
// takes the markers off every list and the weight off every heading; rendered Markdown gets them back here, so an
// answer's numbered references can be matched to the "[2]" that cites them.
export const PAGE_STYLE = `
.custom-scrollbar::-webkit-scrollbar { width: 4px; }
.custom-scrollbar::-webkit-scrollbar-track { background: transparent; }
.custom-scrollbar::-webkit-scrollbar-thumb { background: rgba(255, 255, 255, 0.05); border-radius: 10px; }
.custom-scrollbar::-webkit-scrollbar-thumb:hover { background: rgba(255, 255, 255, 0.1); }
.markdown-content h1 { font-size: 1.25rem; font-weight: 800; margin-bottom: 0.6rem; color: #fff; }
.markdown-content h2 { font-size: 1.1rem; font-weight: 700; margin-top: 0.8rem; margin-bottom: 0.4rem; color: #cbd5e1; }
.markdown-content :is(h3, h4, h5, h6) { font-weight: 700; }
.markdown-content p { margin-bottom: 0.5rem; line-height: 1.5; font-size: 0.95rem; }
.markdown-content ul { list-style: disc; padding-left: 1.25rem; margin-bottom: 0.6rem; }
.markdown-content ol { list-style: decimal; padding-left: 1.25rem; margin-bottom: 0.6rem; }
.markdown-content li { margin-bottom: 0.2rem; font-size: 0.95rem; }
.markdown-content table { width: 100%; border-collapse: collapse; margin: 0.75rem 0; font-size: 0.85rem; background: rgba(255,255,255,0.02); border-radius: 0.5rem; overflow: hidden; }
.markdown-content th { background: rgba(255,255,255,0.05); padding: 0.5rem 0.75rem; text-align: left; font-weight: 600; border-bottom: 1px solid rgba(255,255,255,0.1); }
.markdown-content td { padding: 0.5rem 0.75rem; border-bottom: 1px solid rgba(255,255,255,0.05); }
.markdown-content code { background: rgba(255,255,255,0.1); padding: 0.2rem 0.4rem; border-radius: 0.25rem; font-family: monospace; font-size: 0.85em; }
.markdown-content pre { background: #000; padding: 1rem; border-radius: 1rem; overflow-x: auto; margin: 1rem 0; border: 1px solid rgba(255,255,255,0.1); }
.markdown-content strong { color: #fff; font-weight: 700; }
.markdown-content a { color: #06b6d4; text-decoration: underline; text-underline-offset: 4px; }
.markdown-content blockquote { border-left: 4px solid #0891b2; padding-left: 1rem; color: #94a3b8; font-style: italic; margin: 1rem 0; }
`;
