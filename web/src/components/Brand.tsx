// The brand line of the small pages: "Orvan" in bold with its first letter in
// the accent colour, then the Chinese name in the muted colour.

export function Brand({ class: className }: { class?: string }) {
  return (
    <div class={`brand ${className ?? ''}`}>
      <span class="brand-name">
        <span class="brand-initial">O</span>rvan
      </span>
      <span class="brand-cn">沃文</span>
    </div>
  );
}
