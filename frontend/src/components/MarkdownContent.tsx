import type { MouseEvent } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isOpenableUrl } from "../lib/links";

interface Props {
  text: string;
  className?: string;
  // Called with an absolute web or mail address the user clicked; the page itself never navigates.
  onOpenLink: (url: string) => void;
}

// Markdown with the GitHub extensions. Markup written in the text is shown as text (no raw-HTML plugin), and the
// renderer's own filter empties link targets of unknown schemes.
export default function MarkdownContent({ text, className, onOpenLink }: Props) {
  const components: Components = {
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
  };
  return (
    <div className={`markdown-content ${className ?? ""}`}>
      <Markdown remarkPlugins={[remarkGfm]} components={components}>
        {text}
      </Markdown>
    </div>
  );
}
