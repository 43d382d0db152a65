// Small building blocks shared by the views: cards, badges, the copy button, menus and
// loading placeholders.
import { Fragment, type ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useT } from "../context";
import { unknown_text } from "../format";
import { hasText } from "../i18n";
import { CheckIcon, CopyIcon } from "../icons";

export type Tone = "success" | "warning" | "info" | "destructive" | "muted";

export function Card({ children, class: className }: { children: ComponentChildren; class?: string }) {
  return <section class={className ? `card ${className}` : "card"}>{children}</section>;
}

export function CardHeader({ title, description }: { title: string; description?: string }) {
  return (
    <header class="card-header">
      <h2 class="card-title">{title}</h2>
      {description !== undefined && <p class="card-description">{description}</p>}
    </header>
  );
}

export function PageHeading({ title, description }: { title: string; description: string }) {
  return (
    <div class="page-heading">
      <h1>{title}</h1>
      <p>{description}</p>
    </div>
  );
}

export function Badge(props: { tone: Tone; class?: string; children: ComponentChildren }) {
  const extra = props.class ? ` ${props.class}` : "";
  return <span class={`badge tone-${props.tone}${extra}`}>{props.children}</span>;
}

/**
 * "kind.http" / "kind.tcp"; a kind the UI does not know is shown as it came, isolated so that
 * its characters cannot change the direction of what follows.
 */
export function KindBadge({ type }: { type: string }) {
  const t = useT();
  const key = `kind.${type}`;
  return (
    <Badge tone={type === "tcp" ? "warning" : "success"}>{hasText(key) ? t(key) : <bdi>{type}</bdi>}</Badge>
  );
}

/** A dot of the tone's colour; `beat`, when not 0, is the frame of a ring growing from it. */
export function StatusDot({ tone, beat = 0 }: { tone: Tone; beat?: number }) {
  return (
    <span
      class={`dot tone-${tone}`}
      data-beat={beat ? "" : undefined}
      style={beat ? { "--beat": beat } : undefined}
      aria-hidden="true"
    />
  );
}

/**
 * Every tunnel the API lists is live, so the badge always shows the online state. Its dot keeps
 * still: a table of them pulsing would tell nothing and cost a frame for every screen refresh.
 */
export function OnlineBadge() {
  const t = useT();
  return (
    <span class="status-badge tone-success">
      <StatusDot tone="success" />
      {t("status.online")}
    </span>
  );
}

// Up to three names are shown as they are; more fold to the first two and "+n".
const unfolded_names = 3;
const folded_names = 2;

/**
 * An agent's sub-domains ("api, web, ..."), folded when there are many: "api, web +8", the
 * "+8" showing the whole list while hovered or focused; "—" and no copy button without any.
 */
export function SubDomains({ value }: { value: string }) {
  const names = value.split(", ").filter((name) => name !== "");
  if (names.length === 0) return <span class="muted">{unknown_text}</span>;
  const shown = names.length > unfolded_names ? folded_names : names.length;
  return (
    <span class="with-copy">
      <Badge tone="success" class="subdomain-badge">
        {names.slice(0, shown).map((name, i) => (
          <Fragment key={i}>
            {i > 0 && ", "}
            <bdi>{name}</bdi>
          </Fragment>
        ))}
      </Badge>
      {shown < names.length && <MoreNames names={names} hidden={names.length - shown} />}
      <CopyButton value={value} />
    </span>
  );
}

type Placement = Partial<Record<"top" | "bottom" | "left" | "right", number>>;

/** "+n" with the whole list beside it while hovered or focused. */
function MoreNames({ names, hidden }: { names: string[]; hidden: number }) {
  const t = useT();
  const [place, setPlace] = useState<Placement | null>(null);
  const open = (event: Event) => {
    // Fixed to the viewport, so that the table's scrolling frame cannot cut the list off; it
    // opens towards the larger part of the screen.
    const at = (event.currentTarget as HTMLElement).getBoundingClientRect();
    const width = window.innerWidth;
    const height = window.innerHeight;
    setPlace({
      ...(at.bottom < height / 2 ? { top: at.bottom + 4 } : { bottom: height - at.top + 4 }),
      ...(at.left < width / 2 ? { left: at.left } : { right: width - at.right }),
    });
  };
  const close = () => setPlace(null);
  const isOpen = place !== null;
  useEffect(() => {
    if (!isOpen) return;
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    return () => {
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
    };
  }, [isOpen]);
  const label = `${t("clients.allSubdomains")}: ${names.join(", ")}`;
  return (
    <>
      <button
        type="button"
        class="more-names"
        aria-label={label}
        aria-expanded={isOpen}
        data-testid="more-names"
        onMouseEnter={open}
        onMouseLeave={close}
        onFocus={open}
        onBlur={close}
        onKeyDown={(event) => event.key === "Escape" && close()}
      >
        +{hidden}
      </button>
      {place && (
        <span class="names-popup" role="tooltip" data-testid="names-popup" style={place}>
          {names.map((name, i) => (
            <bdi key={i}>{name}</bdi>
          ))}
        </span>
      )}
    </>
  );
}

const copied_ms = 1200;

export function CopyButton({ value }: { value: string }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    const clipboard = navigator.clipboard;
    if (!clipboard) return;
    clipboard.writeText(value).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), copied_ms);
      },
      () => {
        // A refused clipboard changes nothing on the page.
      },
    );
  };
  const label = t(copied ? "action.copied" : "action.copy");
  return (
    <button type="button" class="icon-button small" aria-label={label} title={label} onClick={copy}>
      {copied ? <CheckIcon /> : <CopyIcon />}
    </button>
  );
}

export interface MenuItem<V extends string> {
  value: V;
  label: string;
  icon?: ComponentChildren;
}

/** An icon button that opens a list of choices, the current one checked. */
export function ChoiceMenu<V extends string>(props: {
  label: string;
  icon: ComponentChildren;
  items: MenuItem<V>[];
  current: V;
  onChoose(value: V): void;
  testId: string;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: Event) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div class="menu" ref={root} data-testid={props.testId}>
      <button
        type="button"
        class="icon-button"
        aria-label={props.label}
        title={props.label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {props.icon}
      </button>
      {open && (
        <div class="menu-list" role="menu" aria-label={props.label}>
          {props.items.map((item) => (
            <button
              type="button"
              role="menuitemradio"
              aria-checked={item.value === props.current}
              class="menu-item"
              key={item.value}
              onClick={() => {
                setOpen(false);
                props.onChoose(item.value);
              }}
            >
              {item.icon}
              <span class="menu-item-label">{item.label}</span>
              <span class="menu-check">{item.value === props.current && <CheckIcon />}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function Skeleton({ class: className }: { class?: string }) {
  return <span class={className ? `skeleton ${className}` : "skeleton"} aria-hidden="true" />;
}

export function ErrorText({ error }: { error: string }) {
  const t = useT();
  return (
    <>
      {t("error.api")}: {error}
    </>
  );
}
