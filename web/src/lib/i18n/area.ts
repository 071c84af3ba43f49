// One area of the dictionaries: the texts of one group of keys in all three
// languages, side by side. The type makes the three languages carry exactly
// the same entries: an entry missing or extra in one of them fails the build.

export const LANGS = ['zh', 'zh-TW', 'en'] as const;
export type Lang = (typeof LANGS)[number];

export type AreaTexts<K extends string> = {
  readonly zh: Readonly<Record<K, string>>;
  readonly 'zh-TW': Readonly<Record<NoInfer<K>, string>>;
  readonly en: Readonly<Record<NoInfer<K>, string>>;
};

export function defineArea<const K extends string>(texts: AreaTexts<K>): AreaTexts<K> {
  return texts;
}
