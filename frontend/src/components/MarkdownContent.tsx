import { memo, useMemo, type MouseEvent } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isOpenableUrl } from "../lib/links";

interface Props {
  text: string;
  className?: string;
  // Called with an absolute web or mail address the user clicked; the page itself never navigates. Pass a handler
  // that stays the same between drawings: a new one draws the text again.
  onOpenLink: (url: string) => void;
}

const PLUGINS = [remarkGfm];

// Markdown with the GitHub extensions. Markup written in the text is shown as text (no raw-HTML plugin), and the
// renderer's own filter empties link targets of unknown schemes. Parsing is the costly part of drawing a
// conversation (an answer of 10 KB, a pasted text of a megabyte), so a text is drawn again only when it, or the
// link handler, changes.
function MarkdownContent({ text, className, onOpenLink }: Props) {
  const components = useMemo<Components>(
    () => ({
      a: ({ node: _node, href, children, ...rest }) => {
        const target = href ?? "";
        const click = (event: MouseEvent<HTMLAnchorElement>) => {
          event.preventDefault();
          event.stopPropagation();
          if (isOpenableUrl(target)) {
            onOpenLink(target);
          }
        };
        return (
          <a {...rest} href={target} onClick={click} className="cursor-pointer">
            {children}
          </a>
        );
      },
    }),
    [onOpenLink],
  );
  return (
    <div className={`markdown-content ${className ?? ""}`}>
      <Markdown remarkPlugins={PLUGINS} components={components}>
        {text}
      </Markdown>
    </div>
  );
}

export default memo(MarkdownContent);
